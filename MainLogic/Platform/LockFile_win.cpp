// The lock file on Windows: a reparse point (a symbolic link or a junction)
// at the name is opened as itself and refused, never followed.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cwchar>

#include "Detail/Win32Text.h"
#include "LockFile.h"
#include "ScopedHandle.h"

namespace Platform {

namespace {

// The UTF-8 form of a zero-terminated text, for a message; empty when it
// has none.
std::string Shown(const wchar_t* text) {
  std::string narrow;
  Detail::Utf8FromWide(text, std::wcslen(text), &narrow);
  return narrow;
}

std::string SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? Shown(buffer) : "error " + std::to_string(error);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

LockFileDescriptor OpenLockFile(const PathChar* path, std::string* problem) {
  const std::string quoted = "\"" + Shown(path) + "\"";
  ScopedHandle handle(CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.Valid()) {
    const DWORD error = GetLastError();
    *problem = "the lock file " + quoted + " can't be opened: " + SystemText(error);
    SetLastError(error);
    return LockFileDescriptor();
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD refusal = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(handle.Get(), &info)) {
    refusal = GetLastError();
    *problem = "the lock file " + quoted + " can't be examined: " + SystemText(refusal);
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refusal = ERROR_CANT_ACCESS_FILE;
    *problem = "the lock file " + quoted + " is a symbolic link";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refusal = ERROR_DIRECTORY;
    *problem = "the lock file " + quoted + " is not a regular file";
  }
  if (refusal != ERROR_SUCCESS) {
    SetLastError(refusal);
    return LockFileDescriptor();
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.Get()), _O_BINARY);
  if (fd < 0) {
    const DWORD error = GetLastError();
    handle.Reset();
    *problem = "the lock file " + quoted + " can't be set up: " + SystemText(error);
    return LockFileDescriptor();
  }
  // The descriptor owns the handle from here on.
  handle.Release();
  return LockFileDescriptor(fd);
}

void LockFileTraits::Free(int fd) {
  const DWORD error = GetLastError();
  const int crtError = errno;
  _close(fd);
  errno = crtError;
  SetLastError(error);
}

}  // namespace Platform
