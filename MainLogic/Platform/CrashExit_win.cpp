#include "MainLogic/Platform/CrashExit.h"

#include <windows.h>

#include <cstdio>

namespace Platform {
namespace {

// Set once, before the filter can run; read only by the filter.
int g_crashExitCode = 1;

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "Unhandled exception 0x%08lX\n",
               static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(g_crashExitCode));
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void EndProcessOnCrash(int exitCode) {
  g_crashExitCode = exitCode;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(EndOnUnhandledException);
}

}  // namespace Platform
