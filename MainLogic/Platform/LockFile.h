// Opening the file of the single-instance lock without being led elsewhere.
//
// The lock file lives in a temporary directory that other local users may be
// able to write to. A link planted under its name must not make us create or
// open a file somewhere else, and a file that someone else made must not
// stand for ours.
#pragma once

#include <string>

#include "NativePath.h"

namespace Platform {

// Opens `path` for reading and writing, creating it (owner read and write
// only) when it is missing, without following a link at its place: on POSIX
// with O_NOFOLLOW, on Windows by opening a reparse point itself. Returns a C
// runtime file descriptor, or -1 with `*problem` set to one sentence that
// names the file and the reason: a symbolic link, not a regular file, a file
// of another user (POSIX only: the Windows temporary directory is the
// user's own), or the system's text of the error. The descriptor is not
// inherited by child processes; close it with CloseLockFile unless it has
// been handed to an owner that closes it.
int OpenLockFile(const PathChar* path, std::string* problem);

// Closes a descriptor returned by OpenLockFile.
void CloseLockFile(int fd);

}  // namespace Platform
