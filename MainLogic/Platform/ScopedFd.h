// The owner of a POSIX file descriptor, for the *_posix.cpp files of this
// layer only. Every descriptor the layer opens is held by one, so that each
// path out of a function, an early error return included, closes it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Platform {

// Owns one descriptor (or none: -1) and closes it at destruction. Move-only.
// Closing keeps errno as it was: the error a caller is about to report is
// the one of the call that failed, never that of the clean-up after it.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      const int savedErrno = errno;
      ::close(fd_);
      errno = savedErrno;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens a pipe with `flags` (pipe2). False with errno set when it fails;
// the ends are left empty then.
inline bool OpenPipe(ScopedFd* readEnd, ScopedFd* writeEnd, int flags) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, flags) != 0) return false;
  readEnd->Reset(ends[0]);
  writeEnd->Reset(ends[1]);
  return true;
}

}  // namespace Platform
