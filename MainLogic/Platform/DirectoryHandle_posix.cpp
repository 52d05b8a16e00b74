// Open directories on POSIX: descriptors and renameat.
#include "DirectoryHandle.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ScopedFd.h"

namespace Platform {

DirectoryHandle::~DirectoryHandle() { Close(); }

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DirectoryHandle::Close() {
  // An owner closes the descriptor, keeping errno.
  ScopedFd(std::exchange(fd_, -1)).Reset();
}

bool DirectoryHandle::Open(const PathChar* path) {
  Close();
  fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd_ >= 0;
}

bool DirectoryHandle::IsOpen() const { return fd_ >= 0; }

bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName, const DirectoryHandle& to,
                 const PathChar* toName) {
  if (!from.IsOpen() || !to.IsOpen()) {
    errno = EBADF;
    return false;
  }
  return ::renameat(from.fd_, fromName, to.fd_, toName) == 0;
}

}  // namespace Platform
