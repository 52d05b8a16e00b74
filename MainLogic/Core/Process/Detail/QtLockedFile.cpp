#include "MainLogic/Core/Process/Detail/QtLockedFile.h"

#include <utility>

#include <QFileInfo>
#include <QtGlobal>

#include "MainLogic/Core/Log.h"

QtLockedFile::QtLockedFile() = default;

QtLockedFile::~QtLockedFile() {
  if (isOpen()) {
    unlock();
  } else if (lockMode == WriteLocked) {
    // The file was closed while the lock was held, and unlock refuses a
    // closed file: the mutexes are given back here as unlock would, before
    // their handles close with this object.
    releaseHeldMutexes();
    lockMode = Unlocked;
  }
}

bool QtLockedFile::open(OpenMode mode) {
  if (mode & QIODevice::Truncate) {
    qWarning("QtLockedFile::open(): Truncate mode not allowed.");
    return false;
  }
  return QFile::open(mode);
}

bool QtLockedFile::openDescriptor(int fd, const QString& lockName, OpenMode mode) {
  if (mode & QIODevice::Truncate) {
    qWarning("QtLockedFile::open(): Truncate mode not allowed.");
    return false;
  }
  if (!QFile::open(fd, mode, QFileDevice::AutoCloseHandle)) return false;
  // Not from the file's path: where the file lies may follow the
  // environment, and the lock must not.
  mutexName = QString::fromStdString(Platform::SessionMutexName(
      (QStringLiteral("QtLockedFile mutex ") + lockName.toLower()).toStdString()));
  return true;
}

QString QtLockedFile::mutexNameOf(const QString& path) {
  // Lower case, so that the spellings of one path on a case-insensitive
  // file system share their mutexes.
  return QStringLiteral("QtLockedFile mutex ") + QFileInfo(path).absoluteFilePath().toLower();
}

Platform::MutexHandle QtLockedFile::getMutexHandle(int number, bool create) {
  if (mutexName.isEmpty()) mutexName = mutexNameOf(fileName());
  QString name = mutexName;
  if (number != kNoNumber) name += QString::number(number);
  const std::string utf8Name = name.toStdString();

  if (create) {
    Platform::MutexHandle handle = Platform::CreateNamedMutex(utf8Name);
    if (!handle) warnFailure("QtLockedFile::lock(): CreateMutex failed");
    return handle;
  }

  Platform::MutexHandle handle;
  switch (Platform::OpenNamedMutex(utf8Name, &handle)) {
    case Platform::OpenMutexResult::Opened:
      return handle;
    case Platform::OpenMutexResult::NotFound:
      // No process holds a shared lock under this number.
      return Platform::MutexHandle();
    case Platform::OpenMutexResult::Failed:
      break;
  }
  warnFailure("QtLockedFile::lock(): OpenMutex failed");
  return Platform::MutexHandle();
}

bool QtLockedFile::waitWriteMutex() {
  LOG_ASSERT(writeMutex.Valid());
  switch (Platform::TryAcquire(writeMutex)) {
    case Platform::WaitResult::Acquired:
    case Platform::WaitResult::Abandoned:
      // A holder that died has left the lock free.
      return true;
    case Platform::WaitResult::Timeout:
      return false;
    case Platform::WaitResult::Failed:
      break;
  }
  warnFailure("QtLockedFile::lock(): WaitForSingleObject failed");
  return false;
}

void QtLockedFile::warnFailure(const char* warning) {
  // Read before the warning is written, which may change the last error.
  const QString reason = qt_error_string(-1);
  qErrnoWarning("%s", warning);
  failure = QString::fromLatin1(warning) + QStringLiteral(": ") + reason;
}

void QtLockedFile::releaseHeldMutexes() {
  for (const Platform::MutexHandle& handle : rmutexes) Platform::ReleaseNamedMutex(handle);
  rmutexes.clear();
  Platform::ReleaseNamedMutex(writeMutex);
}

bool QtLockedFile::lock() {
  if (!isOpen()) {
    qWarning("QtLockedFile::lock(): file is not opened");
    return false;
  }
  if (lockMode == WriteLocked) return true;

  failure.clear();
  if (!writeMutex) {
    writeMutex = getMutexHandle(kNoNumber, true);
    if (!writeMutex) return false;
  }
  if (!waitWriteMutex()) return false;

  LOG_ASSERT(rmutexes.empty());
  for (int i = 0; i < kMaxReaders; ++i) {
    Platform::MutexHandle handle = getMutexHandle(i, false);
    if (handle) rmutexes.push_back(std::move(handle));
  }

  if (!rmutexes.empty()) {
    bool acquired = false;
    switch (Platform::TryAcquireAll(rmutexes)) {
      case Platform::WaitResult::Acquired:
      case Platform::WaitResult::Abandoned:
        acquired = true;
        break;
      case Platform::WaitResult::Timeout:
        // A reader holds its mutex: contention, not an error, whatever
        // reader mutex could not be opened before.
        failure.clear();
        break;
      case Platform::WaitResult::Failed:
        warnFailure("QtLockedFile::lock(): WaitForMultipleObjects failed");
        break;
    }
    if (!acquired) {
      // Give back the writer mutex too, so that a failed attempt owns
      // nothing.
      releaseHeldMutexes();
      return false;
    }
  }

  // A reader mutex that could not be opened is not honoured (as one that
  // does not exist), which does not keep the lock from being taken.
  failure.clear();
  lockMode = WriteLocked;
  return true;
}

bool QtLockedFile::unlock() {
  if (!isOpen()) {
    qWarning("QtLockedFile::unlock(): file is not opened");
    return false;
  }
  if (lockMode == Unlocked) return true;

  releaseHeldMutexes();
  lockMode = Unlocked;
  return true;
}
