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

#include "ScopedGeneric.h"

namespace Platform {

// What opening an existing mutex found.
enum class OpenMutexResult { Opened, NotFound, Failed };

enum class WaitResult {
  Acquired,   // now owned by the calling thread
  Abandoned,  // now owned; the previous owner died while holding it
  Timeout,    // owned elsewhere; nothing was taken
  Failed      // the system refused; the reason is in the last error
};

// An open named mutex, closed with its owner. Move-only: a moved-from owner
// holds no handle, and neither does one that is default-constructed or that
// a failed create returned.
//
// Closing (at destruction, or when another owner is moved in) releases a
// mutex still owned through the handle first: on Windows ownership belongs
// to the thread, so every level of it that the calling thread holds is
// released; on POSIX the lock of this handle is dropped. Closing leaves the
// last error as it was.
class MutexHandle {
 public:
  MutexHandle() = default;
  MutexHandle(MutexHandle&& other) noexcept = default;
  MutexHandle& operator=(MutexHandle&& other) noexcept = default;

  // True when a mutex is open through this owner.
  bool Valid() const { return handle_.Valid(); }
  explicit operator bool() const { return Valid(); }

 private:
  // Only the calls below reach the system's handle.
  friend MutexHandle CreateNamedMutex(const std::string& name);
  friend OpenMutexResult OpenNamedMutex(const std::string& name, MutexHandle* handle);
  friend WaitResult TryAcquire(const MutexHandle& handle);
  friend WaitResult TryAcquireAll(const std::vector<MutexHandle>& handles);
  friend bool ReleaseNamedMutex(const MutexHandle& handle);

  explicit MutexHandle(void* handle) : handle_(handle) {}

  // The kernel mutex's handle (Windows) or the open mutex file with its
  // count of acquisitions (POSIX); null when there is none. Free, the
  // platform's, releases what is still owned through it and then closes it.
  struct Traits {
    using Value = void*;
    static void* Invalid() { return nullptr; }
    static bool IsValid(void* handle) { return handle != nullptr; }
    static void Free(void* handle);
  };
  ScopedGeneric<Traits> handle_;
};

// Creates the mutex `name` (any bytes; UTF-8 by convention) or opens it when
// it exists already. Returns an empty owner when the system refuses, with
// the reason in the last error. An empty name is refused everywhere; Windows
// also refuses names that are not valid UTF-8 and names with a backslash
// other than that of a namespace prefix ("Local\", "Global\"), and
// documents a limit of MAX_PATH (260) characters.
MutexHandle CreateNamedMutex(const std::string& name);

// Opens the existing mutex `name` without creating it. `*handle` is changed
// only when the result is Opened: it then holds the new handle, and a mutex
// it held before has been closed. NotFound means no such mutex exists
// (Windows' ERROR_FILE_NOT_FOUND); Failed leaves the reason in the last
// error.
OpenMutexResult OpenNamedMutex(const std::string& name, MutexHandle* handle);

// Tries to take one mutex without waiting. An empty owner fails.
WaitResult TryAcquire(const MutexHandle& handle);

// Tries to take all of `handles` at once without waiting: either every one
// of them is owned afterwards (Acquired or Abandoned) or none is. The
// handles stay with the caller. An empty list fails, and so does a list
// that holds an empty owner or, on Windows, more than 64 handles.
WaitResult TryAcquireAll(const std::vector<MutexHandle>& handles);

// Releases one level of a mutex that the calling thread owns. Returns false
// when it did not own it.
bool ReleaseNamedMutex(const MutexHandle& handle);

// `name` as the name of a mutex that the processes of this login session
// share and no others. Windows: `name` in the session's own namespace
// ("Local\" before it), which also holds for a process started as a
// service, whose unprefixed names would be global. POSIX: `name` unchanged,
// as the mutex directory is the user's own.
std::string SessionMutexName(const std::string& name);

// The directory that holds the mutex files on POSIX (and the lock file of
// the single-instance lock, see LockFile.h); by default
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
