// What a lock file descriptor does alike on every system: its ownership.
// Close, which gives the descriptor back to the system, is the platform's.
#include "LockFile.h"

#include <utility>

namespace Platform {

LockFileDescriptor::~LockFileDescriptor() {
  if (fd_ >= 0) Close(fd_);
}

LockFileDescriptor::LockFileDescriptor(LockFileDescriptor&& other) noexcept
    : fd_(other.Release()) {}

LockFileDescriptor& LockFileDescriptor::operator=(LockFileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) Close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int LockFileDescriptor::Release() { return std::exchange(fd_, -1); }

}  // namespace Platform
