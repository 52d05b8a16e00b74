// Whether a file operation failed only because another process holds the
// file for a moment.
//
// On Windows a file that another process has open without delete sharing
// (an antivirus scanner, the search indexer, a backup program) cannot be
// replaced by a rename or deleted until that process lets go, which is
// usually a matter of milliseconds to seconds. Such a failure is worth
// trying again; most others are not.
#pragma once

namespace Platform {

// True when `systemError`, the operating system's error number that a failed
// rename, replacement or deletion of a file left behind (GetLastError() on
// Windows, errno on POSIX), means that another process holds the file and
// the same operation may succeed shortly.
//
// Windows: ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION and
// ERROR_ACCESS_DENIED (what replacing or deleting a file that is open without
// delete sharing gives; it is also the answer for a read-only file or a
// missing permission, which trying again only delays). POSIX: never. An open
// file blocks neither rename nor unlink there, and the one candidate, EBUSY,
// is given for a mount point or a directory the system uses, which does not
// go away by waiting.
bool IsTransientFileError(int systemError);

// Whether a file that another process keeps open (without delete sharing,
// as the C runtime's fopen opens it on Windows) blocks renaming another file
// over it and deleting it: true on Windows, false on POSIX.
bool OpenFileBlocksReplace();

}  // namespace Platform
