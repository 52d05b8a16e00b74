#include "MainLogic/Core/Process/GlobalLock.h"

#include <cstdint>

#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>
#include <boost/make_shared.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Platform/LockFile.h"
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

QtGlobalLock::QtGlobalLock(const QString& name) {
  // The file lies where only this user can change it, and neither its place
  // nor the mutexes' names follow the temporary directory: two runs of one
  // session meet at one lock whatever their environment says.
  const QString fileName = name + QStringLiteral("-lockfile");
  std::string nativePath;
  Platform::LockFileDescriptor fd =
      Platform::OpenSessionLockFile(fileName.toStdString(), &nativePath, &problem);
  path = QString::fromStdString(nativePath);
  if (!fd.Valid()) return;
  if (!file.openDescriptor(fd.Get(), fileName, QIODevice::ReadWrite)) {
    problem =
        "the lock file \"" + nativePath + "\" can't be opened: " + file.errorString().toStdString();
    return;
  }
  // The file closes the descriptor from now on.
  static_cast<void>(fd.Release());
}

bool AcquireGlobalLock(std::string* cause) {
  const QString name = GlobalLockName(QString::fromUtf8(kWatchdogLockIdentifier));
  boost::shared_ptr<QtGlobalLock> lock = boost::make_shared<QtGlobalLock>(name);
  std::string problem = lock->Problem();
  if (problem.empty()) {
    if (lock->File().lock()) {
      g_heldGlobalLocks.push_back(lock);
      LOG_MSG(Debug, LogSystem::MakeFormat("Global lock %s acquired successfully") %
                         kWatchdogLockIdentifier);
      if (cause != nullptr) cause->clear();
      return true;
    }
    problem = lock->File().lockFailure().toStdString();
  }
  if (!problem.empty()) {
    LOG_MSG(Warning, LogSystem::MakeFormat("Global lock %s can't be acquired: %s") %
                         kWatchdogLockIdentifier % problem);
  }
  LOG_MSG(Warning, LogSystem::MakeFormat("Global lock %s can't be acquired. Another running "
                                         "application instance was detected.") %
                       kWatchdogLockIdentifier);
  if (cause != nullptr) *cause = problem;
  return false;
}
