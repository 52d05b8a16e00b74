// What kind of failure a system's error number stands for, as far as a
// launcher can act on it: a full disk, a refused access, a file that another
// process holds. Everything else is one kind, "other".
//
// Both systems' tables are plain functions, compiled everywhere, so that
// each is tested on every platform; KindOfSystemError picks this system's.
#pragma once

namespace Platform {

enum class ErrorKind {
  NoSpace,       // the disk, or the user's quota on it, is full
  AccessDenied,  // the system refuses the access: permissions, a read-only volume
  InUse,         // another process holds the file
  NotFound,      // the file or a folder on its path does not exist
  Other,
};

// An errno value (POSIX, and the C runtime's errno on Windows): ENOSPC and
// EDQUOT no space; EACCES, EPERM and EROFS access denied; ETXTBSY and EBUSY
// in use; ENOENT and ENOTDIR not found.
ErrorKind KindOfErrno(int value);

// A Windows system error number (GetLastError()): the full-disk, quota,
// access-denied, write-protect, privilege, sharing and lock errors, and the
// file- and path-not-found errors.
ErrorKind KindOfWindowsError(unsigned long value);

// This system's own error number, as the system category of an error code
// holds it: a Windows error on Windows, errno elsewhere.
ErrorKind KindOfSystemError(int value);

}  // namespace Platform
