// The console on Windows: the screen buffers behind the standard handles.
#include <windows.h>

#include <winioctl.h>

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

// What the kernel says a handle's device is (FILE_FS_DEVICE_INFORMATION,
// which the user-mode headers leave out).
struct DeviceInformation {
  ULONG deviceType;
  ULONG characteristics;
};
constexpr int kFileFsDeviceInformation = 4;
struct IoStatus {
  union {
    LONG status;
    PVOID pointer;
  };
  ULONG_PTR information;
};
using QueryVolumeInformationFile = LONG(WINAPI*)(HANDLE, IoStatus*, PVOID, ULONG, int);

// True when `handle` is the null device: a character device that the
// kernel calls FILE_DEVICE_NULL (NUL, and /dev/null as Wine passes it on).
// A console, a serial port, a file or a pipe is something else.
bool IsNullDevice(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_CHAR) return false;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  const auto query = reinterpret_cast<QueryVolumeInformationFile>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
  if (query == nullptr) return false;
  IoStatus io{};
  DeviceInformation device{};
  if (query(handle, &io, &device, sizeof device, kFileFsDeviceInformation) < 0) return false;
  return device.deviceType == FILE_DEVICE_NULL;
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
  // has nowhere to write, and one given NUL (as the detached start gives
  // the watchdog) has no reader.
  const HANDLE handle = HandleOf(stream);
  const bool discarded =
      handle == nullptr || handle == INVALID_HANDLE_VALUE || IsNullDevice(handle);
  SetLastError(savedError);
  return discarded;
}

}  // namespace Platform
