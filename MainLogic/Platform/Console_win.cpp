// The console on Windows: the screen buffers behind the standard handles.
#include <windows.h>

#include "Console.h"

namespace Platform {

namespace {

HANDLE HandleOf(StdStream stream) {
  return GetStdHandle(stream == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The console lock: created on first use, deleted among the static objects
// at exit. Objects destroyed after it may still write a line; from then on
// the lock does nothing, since only the exiting thread is left to use it.
bool g_consoleLockGone = false;

struct ConsoleLock {
  ConsoleLock() { InitializeCriticalSection(&section); }
  ~ConsoleLock() {
    g_consoleLockGone = true;
    DeleteCriticalSection(&section);
  }
  CRITICAL_SECTION section;
};

ConsoleLock& TheConsoleLock() {
  static ConsoleLock lock;
  return lock;
}

}  // namespace

bool GetConsoleAttributes(StdStream stream, std::uint16_t* attributes) {
  const HANDLE handle = HandleOf(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(handle, &info)) return false;
  *attributes = info.wAttributes;
  return true;
}

bool SetConsoleAttributes(StdStream stream, std::uint16_t attributes) {
  const HANDLE handle = HandleOf(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return SetConsoleTextAttribute(handle, attributes) != FALSE;
}

void KeepRunningWhenReadersGo() {}

void LockConsole() {
  if (g_consoleLockGone) return;
  EnterCriticalSection(&TheConsoleLock().section);
}

void UnlockConsole() {
  if (g_consoleLockGone) return;
  LeaveCriticalSection(&TheConsoleLock().section);
}

bool IsStreamDiscarded(StdStream stream) {
  const DWORD savedError = GetLastError();
  // A process started without the handle (a windowless program, as a rule)
  // has nowhere to write; a NUL device is not told apart from other
  // character devices here.
  const HANDLE handle = HandleOf(stream);
  SetLastError(savedError);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

}  // namespace Platform
