// The single-instance lock of the watchdog, shared by the processes of one
// user session.
//
// The lock is a locked file whose name is derived from a fixed identifier
// and from the session, so that the processes of one session contend for it
// and those of different sessions do not. The file lies in a folder of the
// user's own, and the mutexes are named after the lock name, so that
// neither depends on the process's temporary directory. It is taken without
// waiting and, once taken, held until the process ends.
#pragma once

#include <string>
#include <vector>

#include <QString>
#include <boost/shared_ptr.hpp>

#include "MainLogic/Core/Process/Detail/QtLockedFile.h"

// The lock name for `identifier`: its ASCII letters (every other character
// removed) cut to 18 characters, "-", the framework's 16-bit CRC of all of
// the identifier's UTF-8 bytes, and, where the session number is known,
// "-" and that number; both numbers in lower-case hexadecimal without
// leading zeros. On POSIX the session number is the real user id.
QString GlobalLockName(const QString& identifier);

// The lock object of one lock name: a locked file named "<name>-lockfile"
// in the session's lock folder (Platform::OpenSessionLockFile: the mutex
// directory on POSIX, "watchdog-lock" in the user's local application data
// on Windows), opened for reading and writing when constructed (an existing
// file is opened unchanged, a missing one is created with owner-only
// permissions), its mutexes named after that file name. The name is opened
// without following a link, and it must be a regular file of this user:
// otherwise the file stays closed and Problem() says why. Destroying the
// object releases the lock and closes the file.
class QtGlobalLock {
 public:
  explicit QtGlobalLock(const QString& name);

  QtLockedFile& File() { return file; }

  // The lock file's absolute path (UTF-8 text), also when it was refused.
  // (The file object itself, opened from a checked descriptor, reports no
  // name.)
  const QString& Path() const { return path; }

  // Empty when the file is open; otherwise one sentence naming the lock
  // file and why it was not opened.
  const std::string& Problem() const { return problem; }

 private:
  QString path;
  QtLockedFile file;
  std::string problem;
};

// The locks this process has taken. They stay held until this list is
// destroyed among the static objects at process exit.
extern std::vector<boost::shared_ptr<QtGlobalLock>> g_heldGlobalLocks;

// Takes the watchdog's single-instance lock without waiting. Returns true
// when this process now holds it (logged at Debug), false when another
// process holds it or the attempt failed (logged at Warning as another
// running instance). A failure of another kind (a lock file or a mutex
// directory that cannot be used, a mutex that the system refuses) is told
// first, by a Warning line "Global lock %s can't be acquired: %s" with the
// reason. The log lines show the identifier; only that reason names a path.
// When false is returned and `cause` is given, `*cause` is that reason, or
// empty when another process holds the lock.
bool AcquireGlobalLock(std::string* cause = nullptr);
