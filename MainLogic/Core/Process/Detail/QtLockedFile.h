// A file that can be locked across processes.
//
// The lock is not a lock on the file's bytes: it is a set of named mutexes
// whose names are derived from the file's absolute path (lower-cased), so
// every process that opens the same path with this class contends for the
// same mutexes; a file opened from a descriptor names them after a lock
// name instead. The file itself only has to exist and be open; its content is
// never read or written.
//
// The mutexes are the writer mutex, named by `mutexName` alone, and up to 64
// reader mutexes, named by `mutexName` followed by their number 0 to 63 in
// decimal. Readers belong to processes holding a shared lock, so the
// exclusive lock owns the writer mutex and every reader mutex that exists.
// This class itself only ever takes the exclusive lock, without waiting.
//
// Warnings go to the framework's warning output, never to the program's log.
// An object is used from one thread only: the thread that locks must be the
// one that unlocks.
#pragma once

#include <vector>

#include <QFile>
#include <QString>

#include "MainLogic/Platform/NamedMutex.h"

class QtLockedFile : public QFile {
 public:
  enum LockMode { Unlocked, WriteLocked };

  // A file with no name, no mutex handles and the mode Unlocked. The owner
  // sets the file name and opens the file.
  QtLockedFile();

  // Releases a held lock, closes the writer mutex handle and then closes
  // the file.
  ~QtLockedFile() override;

  // Opens the file as the file class does, except that a mode with the
  // truncate flag is refused: the warning "QtLockedFile::open(): Truncate
  // mode not allowed." is written and false returned, the file stays closed.
  bool open(OpenMode mode) override;

  // Opens the file from `fd`, a descriptor of the C runtime that the caller
  // opened and checked, and takes it over (closed with the file). The
  // mutexes are then named from `lockName` rather than from a path:
  // "QtLockedFile mutex " and `lockName` in lower case, in the namespace of
  // the login session (Platform::SessionMutexName). Every process of the
  // session that locks a file under that name contends for the same
  // mutexes, wherever its file lies. Returns false when the file class
  // refuses the descriptor (the descriptor is then not taken over).
  bool openDescriptor(int fd, const QString& lockName, OpenMode mode);

  // Takes the exclusive lock without waiting. Returns true when it is held
  // (also when it was held already). Returns false when the file is not open
  // (with a warning), when another holder owns the writer mutex or a reader
  // mutex (silently), or when the system refuses a mutex operation (with
  // the errno warning naming the call). A failed attempt owns nothing.
  bool lock();

  // Releases the lock. Returns true unless the file is not open, which is
  // reported with a warning.
  bool unlock();

  // Why the last lock attempt failed, when it failed for a reason other
  // than another holder: the warning it wrote and the system's text of the
  // error, as one sentence. Empty after a successful attempt and after
  // contention.
  const QString& lockFailure() const { return failure; }

 private:
  friend class QtLockedFileInspector;  // tests look at the mutex state

  // The handle of the writer mutex (no number) or of reader mutex `number`:
  // created (or opened when it exists) if `create`, opened only otherwise.
  // Empty when there is none; a refusal by the system is warned about, a
  // reader mutex that does not exist is not.
  Platform::MutexHandle getMutexHandle(int number, bool create);

  // The mutex name prefix for the file at `path`.
  static QString mutexNameOf(const QString& path);

  // Waits for the writer mutex without blocking: true when it is now owned.
  bool waitWriteMutex();

  // Writes `warning` with the system's text of the current error to the
  // framework's errno warning and keeps both as the lock failure.
  void warnFailure(const char* warning);

  // Releases and closes every reader handle and releases the writer mutex
  // (its handle is kept for the next lock).
  void releaseHeldMutexes();

  static constexpr int kNoNumber = -1;
  static constexpr int kMaxReaders = 64;

  // Opened by the first lock and kept until the object ends.
  Platform::MutexHandle writeMutex;
  // The reader mutexes that existed when the lock was taken; held only
  // while the lock is.
  std::vector<Platform::MutexHandle> rmutexes;
  QString mutexName;
  LockMode lockMode = Unlocked;
  QString failure;
};
