// The lock file on Windows: a reparse point (a symbolic link or a junction)
// at the name is opened as itself and refused, never followed.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "LockFile.h"

namespace Platform {

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

std::string SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? Utf8(buffer) : "error " + std::to_string(error);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

int OpenLockFile(const PathChar* path, std::string* problem) {
  const std::string quoted = "\"" + Utf8(path) + "\"";
  const HANDLE handle =
      CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *problem = "the lock file " + quoted + " can't be opened: " + SystemText(error);
    SetLastError(error);
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD refusal = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(handle, &info)) {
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
    CloseHandle(handle);
    SetLastError(refusal);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    *problem = "the lock file " + quoted + " can't be set up: " + SystemText(error);
    return -1;
  }
  return fd;
}

void CloseLockFile(int fd) {
  if (fd >= 0) _close(fd);
}

}  // namespace Platform
