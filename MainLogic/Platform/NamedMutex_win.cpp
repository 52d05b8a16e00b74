// Named mutexes on Windows: kernel mutexes in the session's namespace.
#include <windows.h>

#include "Detail/Win32Text.h"
#include "NamedMutex.h"
#include "ScopedHandle.h"

namespace Platform {

namespace {

// SYNCHRONIZE | MUTEX_MODIFY_STATE: enough to wait for and release a mutex.
constexpr DWORD kWaitAndReleaseAccess = 0x100001;

// The UTF-16 form of a mutex name; false with the reason in the last error
// when there is none. An empty name would make an unnamed mutex that no
// other process can find, and invalid UTF-8 would be replaced by a character
// that makes different names equal: both are refused.
bool WideName(const std::string& name, std::wstring* wide) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return Detail::WideFromUtf8(name, wide);
}

}  // namespace

// A process of a service has the global namespace as its default one; the
// explicit prefix keeps the name in the session's namespace for it too.
std::string SessionMutexName(const std::string& name) { return "Local\\" + name; }

void SetMutexDirectory(const std::string& directory) {}

std::string MutexDirectory() { return std::string(); }

std::string DefaultMutexDirectory() { return std::string(); }

// Kernel mutexes need no directory.
std::string MutexDirectoryProblem() { return std::string(); }

MutexHandle CreateNamedMutex(const std::string& name) {
  std::wstring wide;
  if (!WideName(name, &wide)) return MutexHandle();
  return MutexHandle(CreateMutexW(nullptr, FALSE, wide.c_str()));
}

OpenMutexResult OpenNamedMutex(const std::string& name, MutexHandle* handle) {
  std::wstring wide;
  if (!WideName(name, &wide)) return OpenMutexResult::Failed;
  const HANDLE opened = OpenMutexW(kWaitAndReleaseAccess, FALSE, wide.c_str());
  if (opened == nullptr) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? OpenMutexResult::NotFound
                                                  : OpenMutexResult::Failed;
  }
  *handle = MutexHandle(opened);
  return OpenMutexResult::Opened;
}

WaitResult TryAcquire(const MutexHandle& handle) {
  switch (WaitForSingleObject(handle.handle_.Get(), 0)) {
    case WAIT_OBJECT_0:
      return WaitResult::Acquired;
    case WAIT_ABANDONED:
      return WaitResult::Abandoned;
    case WAIT_TIMEOUT:
      return WaitResult::Timeout;
    default:
      return WaitResult::Failed;
  }
}

WaitResult TryAcquireAll(const std::vector<MutexHandle>& handles) {
  if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WaitResult::Failed;
  }
  const DWORD count = static_cast<DWORD>(handles.size());
  HANDLE raw[MAXIMUM_WAIT_OBJECTS] = {};
  for (DWORD i = 0; i < count; ++i) raw[i] = handles[i].handle_.Get();
  const DWORD result = WaitForMultipleObjects(count, raw, TRUE, 0);
  // Any index in the result means that all were taken; the abandoned range
  // names one of the abandoned mutexes.
  if (result < WAIT_OBJECT_0 + count) return WaitResult::Acquired;
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
    return WaitResult::Abandoned;
  }
  if (result == WAIT_TIMEOUT) return WaitResult::Timeout;
  return WaitResult::Failed;
}

bool ReleaseNamedMutex(const MutexHandle& handle) {
  return ReleaseMutex(handle.handle_.Get()) != FALSE;
}

void MutexHandle::Traits::Free(void* handle) {
  const DWORD savedError = GetLastError();
  // Closing a handle does not end the ownership of a Windows mutex: the
  // thread would keep it until it exits. Every level still owned is released
  // first; ReleaseMutex fails once the thread no longer owns it.
  while (ReleaseMutex(handle)) {
  }
  SetLastError(savedError);
  HandleTraits::Free(handle);
}

}  // namespace Platform
