// File attributes and opening for appending through the Windows calls.
#include <windows.h>

#include <cstdio>

#include "FileAttributes.h"
#include "ScopedHandle.h"

namespace Platform {

static_assert(kInvalidAttributes == INVALID_FILE_ATTRIBUTES, "the failure value is Windows' own");
static_assert(kAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "attribute bits are Windows' own");
static_assert(kAttributeHidden == FILE_ATTRIBUTE_HIDDEN, "attribute bits are Windows' own");
static_assert(kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "attribute bits are Windows' own");
static_assert(kAttributeNormal == FILE_ATTRIBUTE_NORMAL, "attribute bits are Windows' own");

std::uint32_t GetAttributes(const PathChar* path) { return GetFileAttributesW(path); }

bool SetAttributes(const PathChar* path, std::uint32_t attributes) {
  return SetFileAttributesW(path, attributes) != FALSE;
}

ScopedFile OpenForAppend(const PathChar* path) {
  // "N": the handle is not inherited by child processes.
  return ScopedFile(_wfopen(path, L"abN"));
}

bool ReadChangeBarrier(const PathChar* path, ChangeOf change, ChangeBarrier* barrier) {
  *barrier = ChangeBarrier::None;
  // No attribute of a folder stops entries from coming and going.
  if (change == ChangeOf::Contents) return true;
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  // A rename moves a read-only file, but it does not replace one.
  const bool readOnly = change == ChangeOf::Overwrite &&
                        (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const DWORD access = DELETE | (readOnly ? FILE_WRITE_ATTRIBUTES : 0);
  // Every kind of sharing: the open fails only when another handle denies
  // what a rename needs.
  const ScopedHandle handle(CreateFileW(
      path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.Valid()) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    *barrier = ChangeBarrier::InUse;
    return true;
  }
  if (error == ERROR_ACCESS_DENIED && readOnly) {
    *barrier = ChangeBarrier::ReadOnly;
    return true;
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  return false;
}

bool CanExecute(const PathChar* path) {
  DWORD type = 0;
  return GetBinaryTypeW(path, &type) != FALSE;
}

bool IsImageOfRunningProcess(const PathChar* path) {
  // Windows refuses to open a running image for writing, which is the test
  // the callers rely on here.
  return false;
}

}  // namespace Platform
