// Open directories on Windows: the directory's path, and MoveFileExW on the
// joined names.
#include <windows.h>

#include <utility>

#include "DirectoryHandle.h"

namespace Platform {

namespace {

std::wstring Join(const std::wstring& directory, const wchar_t* name) {
  std::wstring path = directory;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/' && path.back() != L':') {
    path += L'\\';
  }
  return path + name;
}

}  // namespace

DirectoryHandle::~DirectoryHandle() { Close(); }

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void DirectoryHandle::Close() {
  fd_ = -1;
  path_.clear();
}

bool DirectoryHandle::Open(const PathChar* path) {
  Close();
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  path_ = path;
  fd_ = 0;
  return true;
}

bool DirectoryHandle::IsOpen() const { return fd_ >= 0; }

bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName, const DirectoryHandle& to,
                 const PathChar* toName) {
  if (!from.IsOpen() || !to.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return MoveFileExW(Join(from.path_, fromName).c_str(), Join(to.path_, toName).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

}  // namespace Platform
