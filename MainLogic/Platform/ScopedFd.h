// The owners of POSIX file descriptors and directory streams, for the *_posix.cpp files of this
// layer and their tests (nothing above the layer sees a descriptor). Every descriptor the layer
// opens is held by one, so that each path out of a function, an early error return included, closes
// it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "ScopedGeneric.h"

namespace Platform {

struct FdTraits {
  using Value = int;
  static int Invalid() { return -1; }
  static bool IsValid(int fd) { return fd >= 0; }
  static void Free(int fd) {
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
  }
};

// Owns one descriptor (or none: -1) and closes it at destruction. Move-only.
using ScopedFd = ScopedGeneric<FdTraits>;

struct DirTraits {
  using Value = DIR*;
  static DIR* Invalid() { return nullptr; }
  static bool IsValid(DIR* dir) { return dir != nullptr; }
  static void Free(DIR* dir) {
    const int savedErrno = errno;
    ::closedir(dir);
    errno = savedErrno;
  }
};

// Owns one directory stream of opendir (or none) and closes it at
// destruction. Move-only.
using ScopedDir = ScopedGeneric<DirTraits>;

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
