// The console on Windows: the screen buffers behind the standard handles.
#include <windows.h>

#include "Console.h"

namespace Platform {

namespace {

HANDLE HandleOf(StdStream stream) {
  return GetStdHandle(stream == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The console lock: made on first use and never deleted, so that objects
// destroyed at exit, after every other static, may still write a line under
// it. The system takes it back with the process.
CRITICAL_SECTION& TheConsoleLock() {
  static CRITICAL_SECTION* const lock = [] {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
  }();
  return *lock;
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

void LockConsole() { EnterCriticalSection(&TheConsoleLock()); }

void UnlockConsole() { LeaveCriticalSection(&TheConsoleLock()); }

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
