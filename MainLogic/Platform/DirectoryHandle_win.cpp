// Open directories on Windows: the directory's path, and MoveFileExW on the
// joined names.
#include <windows.h>

#include <string>

#include "Detail/DirectoryHandleNative_win.h"
#include "DirectoryHandle.h"

namespace Platform {

template <>
void HeapTraits<DirectoryHandle::Native>::Free(DirectoryHandle::Native* native) {
  // Freeing memory may change the thread's last error, and a handle can be released between a
  // failed call and the report of its error, so the value is put back afterwards.
  const DWORD savedError = GetLastError();
  delete native;
  SetLastError(savedError);
}

namespace {

// A separator is added only where one is needed: "C:\data" and "a" give "C:\data\a", while "C:\"
// gets no second one. "C:" gives "C:a", relative to that drive's current directory; a backslash
// there would mean its root. An empty directory leaves the name alone.
std::wstring Join(const std::wstring& directory, const wchar_t* name) {
  std::wstring path = directory;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/' && path.back() != L':') {
    path += L'\\';
  }
  return path + name;
}

}  // namespace

bool DirectoryHandle::Open(const PathChar* path) {
  native_.Reset();
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // The attribute query itself succeeded for a file, so the reason has to be set here.
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  native_.Reset(new Native{path});
  return true;
}

bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName, const DirectoryHandle& to,
                 const PathChar* toName) {
  if (!from.IsOpen() || !to.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails and doesn't turn into a copy and
  // a delete. Both joined strings live until the call has returned.
  return MoveFileExW(Join(from.native_.Get()->path, fromName).c_str(),
                     Join(to.native_.Get()->path, toName).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// Windows has no exchange of two entries in one step; the finalize sets
// what it replaces aside instead.
bool CanExchangeEntries(const PathChar*) { return false; }

ExchangeResult ExchangeEntries(const DirectoryHandle&, const PathChar*, const DirectoryHandle&,
                               const PathChar*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return ExchangeResult::Unsupported;
}

ExchangeResult ExchangePaths(const PathChar*, const PathChar*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return ExchangeResult::Unsupported;
}

}  // namespace Platform
