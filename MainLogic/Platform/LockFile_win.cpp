// The lock file on Windows: a reparse point (a symbolic link or a junction)
// at the name is opened as itself and refused, never followed.
#include <windows.h>
// The known folders' identifiers are defined here, not taken from a library.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cwchar>
#include <utility>

#include "Detail/Win32Text.h"
#include "LockFile.h"
#include "ScopedGeneric.h"
#include "ScopedHandle.h"

namespace Platform {

namespace {

// The folder's name under the user's local application data.
constexpr wchar_t kLockFolder[] = L"watchdog-lock";

// A text that the shell allocated for its caller.
struct CoTaskTextTraits {
  using Value = wchar_t*;
  static wchar_t* Invalid() { return nullptr; }
  static bool IsValid(wchar_t* text) { return text != nullptr; }
  static void Free(wchar_t* text) {
    const DWORD savedError = GetLastError();
    CoTaskMemFree(text);
    SetLastError(savedError);
  }
};
using CoTaskText = ScopedGeneric<CoTaskTextTraits>;

// The UTF-8 form of a zero-terminated text, for a message; empty when it
// has none.
std::string Shown(const wchar_t* text) {
  std::string narrow;
  Detail::Utf8FromWide(text, std::wcslen(text), &narrow);
  return narrow;
}

// A text that FormatMessageW allocated for its caller.
struct LocalTextTraits {
  using Value = wchar_t*;
  static wchar_t* Invalid() { return nullptr; }
  static bool IsValid(wchar_t* text) { return text != nullptr; }
  static void Free(wchar_t* text) {
    const DWORD savedError = GetLastError();
    LocalFree(text);
    SetLastError(savedError);
  }
};

std::string SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const ScopedGeneric<LocalTextTraits> owned(buffer);
  std::string text = length > 0 ? Shown(owned.Get()) : "error " + std::to_string(error);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// Opens the lock file `path` sharing it as `share` allows; `*busy` (when
// given) is set when the system refused only because of another open of the
// file, which then sets no problem.
LockFileDescriptor OpenShared(const PathChar* path, DWORD share, bool* busy, std::string* problem) {
  const std::string quoted = "\"" + Shown(path) + "\"";
  ScopedHandle handle(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.Valid()) {
    const DWORD error = GetLastError();
    if (busy != nullptr && error == ERROR_SHARING_VIOLATION) {
      *busy = true;
      return LockFileDescriptor();
    }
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
  static_cast<void>(handle.Release());
  return LockFileDescriptor(fd);
}

}  // namespace

LockFileDescriptor OpenLockFile(const PathChar* path, std::string* problem) {
  return OpenShared(path, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, problem);
}

FileLockResult LockFileExclusively(const PathChar* path, LockFileDescriptor* lock,
                                   std::string* problem) {
  // No sharing at all: while the handle is open no one else opens the file,
  // and no one removes or replaces it either.
  bool busy = false;
  LockFileDescriptor fd = OpenShared(path, 0, &busy, problem);
  if (busy) return FileLockResult::Busy;
  if (!fd.Valid()) return FileLockResult::Failed;
  *lock = std::move(fd);
  return FileLockResult::Locked;
}

LockFileDescriptor OpenSessionLockFile(const std::string& fileName, std::string* path,
                                       std::string* problem) {
  // The profile's own answer: a process's LOCALAPPDATA, like its TEMP, is
  // whatever its parent chose.
  wchar_t* known = nullptr;
  const HRESULT found =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known);
  const CoTaskText localAppData(known);
  if (FAILED(found) || !localAppData.Valid()) {
    const DWORD error = HRESULT_FACILITY(found) == FACILITY_WIN32 ? HRESULT_CODE(found) : found;
    *problem = "the user's local application data folder can't be found: " + SystemText(error);
    SetLastError(error);
    return LockFileDescriptor();
  }
  const std::wstring folder = std::wstring(localAppData.Get()) + L"\\" + kLockFolder;
  std::wstring wideName;
  if (!Detail::WideFromUtf8(fileName, &wideName)) {
    const DWORD error = GetLastError();
    *problem = "the lock file's name can't be converted: " + SystemText(error);
    SetLastError(error);
    return LockFileDescriptor();
  }
  const std::wstring file = folder + L"\\" + wideName;
  *path = Shown(file.c_str());
  const std::string quotedFolder = "\"" + Shown(folder.c_str()) + "\"";
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    const DWORD error = GetLastError();
    *problem = "the lock file's folder " + quotedFolder + " can't be created: " + SystemText(error);
    SetLastError(error);
    return LockFileDescriptor();
  }
  // A junction or a link here would lead the lock file elsewhere.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  DWORD refusal = ERROR_SUCCESS;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    refusal = GetLastError();
    *problem =
        "the lock file's folder " + quotedFolder + " can't be examined: " + SystemText(refusal);
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refusal = ERROR_CANT_ACCESS_FILE;
    *problem = "the lock file's folder " + quotedFolder + " is a symbolic link";
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    refusal = ERROR_DIRECTORY;
    *problem = "the lock file's folder " + quotedFolder + " is not a directory";
  }
  if (refusal != ERROR_SUCCESS) {
    SetLastError(refusal);
    return LockFileDescriptor();
  }
  return OpenLockFile(file.c_str(), problem);
}

void LockFileTraits::Free(int fd) {
  const DWORD error = GetLastError();
  const int crtError = errno;
  _close(fd);
  errno = crtError;
  SetLastError(error);
}

}  // namespace Platform
