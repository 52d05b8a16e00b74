// Opening the file of the single-instance lock without being led elsewhere.
//
// The lock file lives in a temporary directory that other local users may be
// able to write to. A link planted under its name must not make us create or
// open a file somewhere else, and a file that someone else made must not
// stand for ours.
#pragma once

#include <string>

#include "NativePath.h"
#include "ScopedGeneric.h"

namespace Platform {

// An open lock file: a C runtime file descriptor, closed at destruction
// unless it has been released to another owner (a QFile opened on it with
// AutoCloseHandle, for instance). Move-only; an empty one holds -1.
struct LockFileTraits {
  using Value = int;
  static int Invalid() { return -1; }
  static bool IsValid(int fd) { return fd >= 0; }
  // The platform's close, keeping the thread's last error.
  static void Free(int fd);
};
using LockFileDescriptor = ScopedGeneric<LockFileTraits>;

// Opens `path` for reading and writing, creating it (owner read and write
// only) when it is missing, without following a link at its place: on POSIX
// with O_NOFOLLOW, on Windows by opening a reparse point itself. Returns the
// open descriptor, or an empty one with `*problem` set to one sentence that
// names the file and the reason: a symbolic link, not a regular file, a file
// of another user (POSIX only: the Windows temporary directory is the
// user's own), or the system's text of the error. The descriptor is not
// inherited by child processes.
LockFileDescriptor OpenLockFile(const PathChar* path, std::string* problem);

}  // namespace Platform
