// Opening the file of the single-instance lock without being led elsewhere,
// and locking a file for one process at a time.
//
// A lock file may lie in a directory that other local users can write to. A
// link planted under its name must not make us create or open a file
// somewhere else, and a file that someone else made must not stand for ours.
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
// of another user (POSIX only: on Windows the folder's access control
// decides), or the system's text of the error. The descriptor is not
// inherited by child processes.
LockFileDescriptor OpenLockFile(const PathChar* path, std::string* problem);

// Opens the lock file `fileName` (UTF-8, one path component) of this login
// session as OpenLockFile does, in a folder that only the user can change and
// that no environment variable of the process moves:
// - POSIX: the mutex directory (NamedMutex.h), opened and checked as for the
//   mutexes, the file opened relative to it. The directory's refusal is the
//   problem then.
// - Windows: "watchdog-lock" in the user's local application data, as the
//   user's profile names it (the known folder, not the LOCALAPPDATA
//   variable), created when missing; a reparse point there is refused.
// `*path` is set to the file's path (UTF-8) whenever it is known, also when
// the file is refused.
LockFileDescriptor OpenSessionLockFile(const std::string& fileName, std::string* path,
                                       std::string* problem);

// What an attempt at LockFileExclusively found.
enum class FileLockResult {
  Locked,  // the descriptor holds the lock
  Busy,    // another open file holds it; nothing is held, try again later
  Failed   // the file can't be used; the problem says why
};

// Opens `path` as OpenLockFile does and takes an exclusive lock on the whole
// file without waiting, held until the descriptor is closed (also by the
// system when the process ends, however it ends):
// - POSIX: flock(LOCK_EX | LOCK_NB), a lock of the open file itself, which
//   neither another descriptor of this process nor a child process takes
//   away. After locking, the path is checked to still name the locked file:
//   a file removed or replaced meanwhile holds nothing for the next comer,
//   so that case is Busy too (the caller's next attempt opens the new one).
// - Windows: the file opened with no sharing at all; a sharing violation is
//   Busy. Nobody can remove or replace the file while it is held.
// The file is created (empty, owner read and write on POSIX) when missing and
// never removed. `*lock` receives the descriptor when Locked and is left
// empty otherwise; `*problem` is set when Failed, to one sentence that names
// the file and the reason.
FileLockResult LockFileExclusively(const PathChar* path, LockFileDescriptor* lock,
                                   std::string* problem);

}  // namespace Platform
