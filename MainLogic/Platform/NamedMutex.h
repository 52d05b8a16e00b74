// Named mutexes shared by the processes of one user session.
//
// On Windows these are kernel mutexes in the session's namespace. On POSIX a
// named mutex is a file in a private per-user directory, taken with
// flock(LOCK_EX | LOCK_NB): the kernel drops the lock of a process that dies,
// so a dead owner's mutex is simply free again (it counts as acquired).
//
// A handle belongs to the thread that uses it. On Windows a thread that owns
// a mutex may acquire it again through any handle; on POSIX two handles of
// one process to the same name exclude each other.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// An open named mutex; null means no handle.
using MutexHandle = void*;

// Creates the mutex `name` (any bytes; UTF-8 by convention) or opens it when
// it exists already. Returns null when the system refuses, with the reason in
// the last error. An empty name is refused everywhere; Windows also refuses
// names that are not valid UTF-8 and names with a backslash, and documents a
// limit of MAX_PATH (260) characters.
MutexHandle CreateNamedMutex(const std::string& name);

enum class OpenMutexResult { Opened, NotFound, Failed };

// Opens the existing mutex `name` without creating it. `*handle` is set only
// when the result is Opened. NotFound means no such mutex exists (Windows'
// ERROR_FILE_NOT_FOUND); Failed leaves the reason in the last error.
OpenMutexResult OpenNamedMutex(const std::string& name, MutexHandle* handle);

enum class WaitResult {
  Acquired,   // now owned by the calling thread
  Abandoned,  // now owned; the previous owner died while holding it
  Timeout,    // owned elsewhere; nothing was taken
  Failed      // the system refused; the reason is in the last error
};

// Tries to take one mutex without waiting.
WaitResult TryAcquire(MutexHandle handle);

// Tries to take all of `handles` at once without waiting: either every one
// of them is owned afterwards (Acquired or Abandoned) or none is.
WaitResult TryAcquireAll(const std::vector<MutexHandle>& handles);

// Releases a mutex that the calling thread owns. Returns false when it did
// not own it.
bool ReleaseNamedMutex(MutexHandle handle);

// Closes the handle. A mutex still owned through it is released first (on
// Windows ownership belongs to the thread, so every level of it that the
// calling thread holds is released).
void CloseNamedMutex(MutexHandle handle);

// The directory that holds the mutex files on POSIX; by default
// DefaultMutexDirectory(), chosen once per process. It is created with mode
// 0700 on first use (with missing parents), and refused (the system's error
// in the last error) when it is a symbolic link, belongs to another user, or
// is open to the group or others. It is opened and checked once and then
// kept open: every mutex file is opened relative to it. Changing it affects
// the calls made afterwards; tests use it to work in a directory of their
// own. On Windows neither function has any effect (the directory reported is
// empty).
void SetMutexDirectory(const std::string& directory);
std::string MutexDirectory();

// The default mutex directory for the environment as it is now, on POSIX:
// "$XDG_RUNTIME_DIR/watchdog-mutex" when XDG_RUNTIME_DIR names an absolute
// directory of the effective user closed to everyone else; otherwise
// "<home>/.cache/watchdog-mutex" when the home directory ($HOME, else the
// user database) is the effective user's own and writable by no one else, so
// that no other user can create it first; otherwise, as the last resort,
// "/tmp/watchdog-mutex-<effective uid>". Empty on Windows.
std::string DefaultMutexDirectory();

// Opens and checks the mutex directory (creating it when missing) as the
// first mutex would. Empty when it can be used; otherwise one sentence that
// names the directory and why it is refused ("... belongs to another user
// (uid 65534)", "... is a symbolic link", ...). Always empty on Windows.
std::string MutexDirectoryProblem();

// The file name (not the full path) that stands for the mutex `name` on
// POSIX: deterministic, collision-resistant (a SHA-256 digest in hexadecimal)
// and far shorter than 255 bytes. A pure function, available everywhere.
std::string MutexFileName(const std::string& name);

}  // namespace Platform
