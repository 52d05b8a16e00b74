// Real faults for the tests that need the operating system's help to make
// them: a superuser, another user's ownership, a file system of their own.
// These are POSIX facilities; on Windows every call answers that it cannot,
// and the tests that need them skip with their reason.
#pragma once

#include <string>

namespace TestSupport {

// True when this process may act for other users (POSIX: effective user 0).
bool IsSuperuser();

// The effective user id (POSIX); 0 where there is none.
unsigned long EffectiveUserId();

// Whether `a` and `b` (existing paths) lie on the same file system; false
// with `*known` false when either cannot be asked.
bool SameFileSystem(const std::string& a, const std::string& b, bool* known);

// Mounts a tmpfs with `options` (for example "size=256k") on the existing
// folder `dir`: "" when done, else why not. UnmountLazily undoes it.
std::string MountTmpfs(const std::string& dir, const std::string& options);
void UnmountLazily(const std::string& dir);

// Makes `path` belong to the unprivileged user and group 65534 (nobody);
// false when that cannot be done (not a superuser, or no such notion).
bool GiveToNobody(const std::string& path);

// The system's error number for a file opened in a folder that does not
// exist: ENOENT on POSIX, ERROR_PATH_NOT_FOUND (3) on Windows.
int MissingFolderError();

// A program that runs a command with a new terminal as its standard input
// (script(1) on POSIX); "" where there is none. Windows has none: a console
// cannot be handed to a child as its input from here.
std::string TerminalRunner();

}  // namespace TestSupport
