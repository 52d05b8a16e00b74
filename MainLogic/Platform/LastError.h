// The calling thread's last operating-system error.
#pragma once

namespace Platform {

// The two error numbers a failed call may leave behind. On Windows `system`
// is GetLastError() and `crt` is the C runtime's errno; on POSIX the system's
// error number is errno, so both hold errno. Zero means "nothing recorded".
struct LastErrorValues {
  int system = 0;
  int crt = 0;
};

// Reads both numbers without changing them.
LastErrorValues ReadLastError();

// Sets both numbers to zero, so that a later ReadLastError() tells whether
// the calls in between failed.
void ClearLastError();

// True when `error`, left by a failed open of an existing file, says that the
// file is in use by someone else and may become free: ETXTBSY or EBUSY on
// POSIX, ERROR_SHARING_VIOLATION or ERROR_LOCK_VIOLATION on Windows. Any
// other error (no permission, a directory, a bad name) will not go away by
// waiting.
bool IsInUseError(const LastErrorValues& error);

// True when `error`, left by a failed rename, says that its source does not
// exist: ENOENT on POSIX, ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND on
// Windows.
bool IsNotFoundError(const LastErrorValues& error);

// Puts both numbers back as `values` holds them.
void RestoreLastError(const LastErrorValues& values);

// Records `error` as the system's error number of the calling thread, as a
// failed system call would, and clears the C runtime's on Windows (POSIX:
// errno = error). For tests of code that reports the last error.
void SetLastSystemError(int error);

}  // namespace Platform
