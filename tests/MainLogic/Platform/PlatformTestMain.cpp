// The entry point of the OS layer's tests. With the helper switch as its
// first argument the binary acts as a helper process for a test instead.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PlatformTestSupport.h"

namespace {

#ifdef _WIN32
// A crash must fail the test run. Wine's own crash handling may end a
// crashed program with exit code 0, so the process ends here itself.
LONG WINAPI ExitOnUnhandledException(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "Unhandled exception 0x%08lX\n",
               static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 99);
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif

template <typename Char>
int RunMain(int argc, Char** argv) {
#ifdef _WIN32
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(ExitOnUnhandledException);
#endif
  if (argc >= 2 && PlatformTest::Utf8(argv[1]) == PlatformTest::kHelperSwitch) {
    std::vector<std::string> arguments;
    for (int i = 2; i < argc; ++i) arguments.push_back(PlatformTest::Utf8(argv[i]));
    return PlatformTest::RunHelper(arguments);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

#ifdef _WIN32
// Wide arguments, so that paths outside the ANSI code page reach the helpers
// intact.
int wmain(int argc, wchar_t** argv) { return RunMain(argc, argv); }
#else
int main(int argc, char** argv) { return RunMain(argc, argv); }
#endif
