#include "MainLogic/Core/Process/GlobalLock.h"

#include <cstdint>

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QRegularExpression>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Platform/LockFile.h"
#include "MainLogic/Platform/NamedMutex.h"
#include "MainLogic/Platform/Session.h"

namespace {

const char kWatchdogLockIdentifier[] = "Tavik_Launcher_996d05659b8743d49802abd0ba761383";
const int kPrefixLength = 18;

}  // namespace

std::vector<boost::shared_ptr<QtGlobalLock>> g_heldGlobalLocks;

QString GlobalLockName(const QString& identifier) {
  QString prefix = identifier;
  prefix.remove(QRegularExpression(QStringLiteral("[^a-zA-Z]")));
  prefix.truncate(kPrefixLength);

  // The checksum covers the whole identifier, not only the prefix, so that
  // identifiers differing only in digits or punctuation still differ.
  const QByteArray utf8 = identifier.toUtf8();
  const quint16 checksum = qChecksum(QByteArrayView(utf8), Qt::ChecksumIso3309);

  QString name = prefix + QLatin1Char('-') + QString::number(checksum, 16);
  std::uint32_t session = 0;
  if (Platform::CurrentSessionNumber(&session)) {
    name += QLatin1Char('-') + QString::number(session, 16);
  }
  return name;
}

QtGlobalLock::QtGlobalLock(const QString& name)
    : path(QDir(QDir::tempPath()).absolutePath() + QLatin1Char('/') + name +
           QStringLiteral("-lockfile")) {
  // The temporary directory may be shared with other users: a link planted
  // under our name is refused, never followed, and so is a file of theirs.
  const boost::filesystem::path nativeName(path.toStdWString());
  Platform::LockFileDescriptor fd = Platform::OpenLockFile(nativeName.c_str(), &problem);
  if (!fd.Valid()) return;
  if (!file.openDescriptor(fd.Get(), path, QIODevice::ReadWrite)) {
    problem = "the lock file \"" + path.toStdString() +
              "\" can't be opened: " + file.errorString().toStdString();
    return;
  }
  // The file closes the descriptor from now on.
  fd.Release();
}

bool AcquireGlobalLock() {
  const QString name = GlobalLockName(QString::fromUtf8(kWatchdogLockIdentifier));
  boost::shared_ptr<QtGlobalLock> lock = boost::make_shared<QtGlobalLock>(name);
  // The mutex directory is checked ahead of the mutexes, so that a refused
  // one is told by its own reason rather than as a held lock.
  std::string problem = lock->Problem();
  if (problem.empty()) problem = Platform::MutexDirectoryProblem();
  if (!problem.empty()) {
    LOG_MSG(Warning, LogSystem::MakeFormat("Global lock %s can't be acquired: %s") %
                         kWatchdogLockIdentifier % problem);
  } else if (lock->File().lock()) {
    g_heldGlobalLocks.push_back(lock);
    LOG_MSG(Debug, LogSystem::MakeFormat("Global lock %s acquired successfully") %
                       kWatchdogLockIdentifier);
    return true;
  }
  LOG_MSG(Warning, LogSystem::MakeFormat("Global lock %s can't be acquired. Another running "
                                         "application instance was detected.") %
                       kWatchdogLockIdentifier);
  return false;
}
