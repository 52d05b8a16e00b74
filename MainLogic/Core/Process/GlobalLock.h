// The single-instance lock of the watchdog, shared by the processes of one
// user session.
//
// The lock is a locked file whose name is derived from a fixed identifier
// and from the session, so that the processes of one session contend for it
// and those of different sessions do not. The file lies in a folder of the
// user's own, and the mutexes are named after the lock name, so that
// neither depends on the process's temporary directory. Once taken it is
// held until the process ends.
//
// A watchdog that holds the lock describes itself in a small file beside the
// lock file (its process id and the staging directory it applies), so that
// another watchdog that finds the lock held can name the holder and wait for
// it, rather than take it for some other program. Other users of the lock
// write no such file; their hold can't be told apart and is refused at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QFile>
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
  explicit QtGlobalLock(QString name);
  // Empties the holder file that Describe wrote, before the lock goes.
  ~QtGlobalLock();
  QtGlobalLock(const QtGlobalLock&) = delete;
  QtGlobalLock& operator=(const QtGlobalLock&) = delete;

  QtLockedFile& File() { return file; }

  // The lock file's absolute path (UTF-8 text), also when it was refused.
  // (The file object itself, opened from a checked descriptor, reports no
  // name.)
  const QString& Path() const { return path; }

  // Empty when the file is open; otherwise one sentence naming the lock
  // file and why it was not opened.
  const std::string& Problem() const { return problem; }

  // Writes this process's id and `stagingDir` (UTF-8) to the holder file
  // "<name>-lockfile-holder" beside the lock file, opened as the lock file
  // is (no link followed, this user's regular file). Call only while the
  // lock is held. Returns false, with `*failure` set to one sentence, when
  // the file can't be written; the lock is held all the same.
  bool Describe(const std::string& stagingDir, std::string* failure);

 private:
  QString name;
  QString path;
  QtLockedFile file;
  std::string problem;
  // Open once Describe has written it, until the lock goes.
  QFile holderFile;
};

// The watchdog that holds the lock, as its holder file tells it.
struct GlobalLockHolder {
  std::int64_t pid = 0;
  // The staging directory it applies, UTF-8.
  std::string stagingDir;
};

// The holder file's text for `holder`: "pid=", the number, a line break,
// "staging=", the staging directory, and the line "end" that tells a
// complete file from one being written. A pure function, as is its reader.
std::string HolderFileText(const GlobalLockHolder& holder);

// The holder that `text` describes; nothing when it is not a complete
// holder file text (empty, cut short, or not of that form).
std::optional<GlobalLockHolder> ParseHolderFileText(const std::string& text);

// The holder file's description of the lock's holder, when there is one and
// the process it names runs and is not this one: a holder file left by a
// watchdog that was killed may name a process that has ended.
std::optional<GlobalLockHolder> ReadGlobalLockHolder();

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

// How AcquireWatchdogGlobalLock ended.
struct GlobalLockWait {
  bool acquired = false;
  // As AcquireGlobalLock's cause: why the lock can't be used, or empty when
  // it is held elsewhere (or now held here).
  std::string cause;
  // The watchdog that still held the lock when the wait ended; nothing when
  // the holder could not be told (or the lock was taken).
  std::optional<GlobalLockHolder> holder;
  // How long this call waited for a named holder.
  std::chrono::milliseconds waited{0};
};

// The watchdog's way of taking the lock. As AcquireGlobalLock, but a lock
// held by another watchdog (one that its holder file names) is waited for in
// short steps until `deadline`, the wait logged at Message when it starts,
// every few seconds while it lasts, when the holder changes, and when it
// ends. A holder that can't be told is given a moment to describe itself
// (it writes its file just after it took the lock), then the lock is refused
// as AcquireGlobalLock refuses it. Once taken, this process describes itself
// as the holder applying `stagingDir`; a holder file that can't be written is
// a Warning. When the lock stays held, the Warning line of AcquireGlobalLock
// is written, followed, when the holder is known, by a Warning line that
// names it: "Global lock %s is still held by the watchdog process %s
// applying %s".
GlobalLockWait AcquireWatchdogGlobalLock(const std::string& stagingDir,
                                         std::chrono::steady_clock::time_point deadline);
