// File attributes and opening for appending through the Windows calls.
#include <windows.h>

#include <cstdio>

#include "FileAttributes.h"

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
