// The running processes of an image on Windows: found in a Toolhelp
// snapshot by their full image names, watched through their process handles.
#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <utility>
#include <vector>

#include "ProcessWatch.h"
#include "ScopedHandle.h"

namespace Platform {

namespace {

// The full long form of `path`, as process image names are written; the
// full form alone where there is no long one.
std::wstring FullLongPath(const wchar_t* path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = GetFullPathNameW(path, static_cast<DWORD>(full.size()), &full[0], nullptr);
  if (length >= full.size()) {
    full.resize(length);
    length = GetFullPathNameW(path, static_cast<DWORD>(full.size()), &full[0], nullptr);
  }
  if (length == 0 || length >= full.size()) return path;
  full.resize(length);
  std::wstring longForm(MAX_PATH, L'\0');
  length = GetLongPathNameW(full.c_str(), &longForm[0], static_cast<DWORD>(longForm.size()));
  if (length >= longForm.size()) {
    longForm.resize(length);
    length = GetLongPathNameW(full.c_str(), &longForm[0], static_cast<DWORD>(longForm.size()));
  }
  if (length == 0 || length >= longForm.size()) return full;
  longForm.resize(length);
  return longForm;
}

bool SameImageName(const std::wstring& a, const wchar_t* b, DWORD bLength) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, static_cast<int>(bLength),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace

bool ProcessWatch::ProcessTraits::IsValid(std::intptr_t process) {
  return HandleTraits::IsValid(reinterpret_cast<HANDLE>(process));
}

void ProcessWatch::ProcessTraits::Free(std::intptr_t process) {
  HandleTraits::Free(reinterpret_cast<HANDLE>(process));
}

ProcessWatch ProcessWatch::FindImage(const PathChar* path) {
  ProcessWatch watch;
  const std::wstring target = FullLongPath(path);
  const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) return watch;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  std::wstring image(32768, L'\0');
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry);
       more && watch.processes_.size() < MAXIMUM_WAIT_OBJECTS;
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) continue;
    // Processes that cannot be opened (other sessions, protected ones) are
    // left out; they could not be waited for anyway.
    ScopedHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!process.Valid()) continue;
    DWORD length = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process.Get(), 0, &image[0], &length) &&
        SameImageName(target, image.c_str(), length)) {
      watch.processes_.emplace_back(reinterpret_cast<std::intptr_t>(process.Release()));
    }
  }
  return watch;
}

ProcessWatch ProcessWatch::FindProcess(std::int64_t pid, std::optional<std::uint64_t> startMark) {
  ProcessWatch watch;
  ScopedHandle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (process.Valid() && startMark) {
    // The handle holds the process it was opened for, so its creation time
    // tells whether that is the one that was meant.
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process.Get(), &created, &exited, &kernel, &user) ||
        ((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) !=
            *startMark) {
      watch.endSeen_ = true;
      return watch;
    }
  }
  // Another user's process may be waited for without being inspected.
  if (!process.Valid() && GetLastError() == ERROR_ACCESS_DENIED)
    process.Reset(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (process.Valid()) {
    watch.processes_.emplace_back(reinterpret_cast<std::intptr_t>(process.Release()));
  } else if (GetLastError() == ERROR_INVALID_PARAMETER) {
    // No process has this number any more.
    watch.endSeen_ = true;
  }
  return watch;
}

bool ProcessWatch::Wait(int milliseconds) const {
  if (endSeen_) return true;
  const DWORD timeout = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  if (processes_.empty()) {
    Sleep(timeout);
    return false;
  }
  std::vector<HANDLE> handles;
  for (const ScopedProcess& process : processes_) {
    handles.push_back(reinterpret_cast<HANDLE>(process.Get()));
  }
  const DWORD result =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
  if (result < WAIT_OBJECT_0 + handles.size()) return true;
  if (result == WAIT_FAILED) {
    // Not expected of our own handles; the caller's poll interval still holds.
    Sleep(timeout);
  }
  return false;
}

}  // namespace Platform
