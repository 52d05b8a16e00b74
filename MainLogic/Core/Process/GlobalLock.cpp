#include "MainLogic/Core/Process/GlobalLock.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QRegularExpression>
#include <boost/make_shared.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/LockFile.h"
#include "MainLogic/Platform/ProcessWatch.h"
#include "MainLogic/Platform/Session.h"

namespace {

const char kWatchdogLockIdentifier[] = "Tavik_Launcher_996d05659b8743d49802abd0ba761383";
const int kPrefixLength = 18;

// The steps of the wait for another watchdog, and how often it is logged.
constexpr std::chrono::milliseconds kWaitStep{100};
constexpr std::chrono::seconds kWaitLogInterval{5};
// How long a holder that has not described itself may take to do so: it
// writes its file right after it took the lock.
constexpr std::chrono::seconds kUndescribedHolderGrace{1};

QString LockFileName(const QString& name) { return name + QStringLiteral("-lockfile"); }
QString HolderFileName(const QString& name) { return name + QStringLiteral("-lockfile-holder"); }

// Opens the holder file of the lock `name` as the lock file is opened, on a
// file object that owns the descriptor from then on. False when it can't be
// opened; `*problem` then says why.
bool OpenHolderFile(const QString& name, QFile* file, std::string* problem) {
  std::string nativePath;
  Platform::LockFileDescriptor fd =
      Platform::OpenSessionLockFile(HolderFileName(name).toStdString(), &nativePath, problem);
  if (!fd.Valid()) return false;
  if (!file->open(fd.Get(), QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
    *problem = "the lock's holder file \"" + nativePath +
               "\" can't be opened: " + file->errorString().toStdString();
    return false;
  }
  static_cast<void>(fd.Release());
  return true;
}

// Whole seconds, rounded to the nearest, for messages.
long long SecondsOf(std::chrono::steady_clock::duration duration) {
  return (std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() + 500) / 1000;
}

enum class TakeResult { Taken, Busy, Failed };

// One attempt at the lock, without waiting and without logging contention.
// A lock taken is kept in g_heldGlobalLocks.
TakeResult TakeGlobalLock(std::string* problem) {
  const QString name = GlobalLockName(QString::fromUtf8(kWatchdogLockIdentifier));
  boost::shared_ptr<QtGlobalLock> lock = boost::make_shared<QtGlobalLock>(name);
  *problem = lock->Problem();
  if (!problem->empty()) return TakeResult::Failed;
  if (lock->File().lock()) {
    g_heldGlobalLocks.push_back(lock);
    return TakeResult::Taken;
  }
  *problem = lock->File().lockFailure().toStdString();
  return problem->empty() ? TakeResult::Busy : TakeResult::Failed;
}

void LogAcquired() {
  LOG_MSG(Debug,
          LogSystem::MakeFormat("Global lock %s acquired successfully") % kWatchdogLockIdentifier);
}

void LogRefused(const std::string& problem) {
  if (!problem.empty()) {
    LOG_MSG(Warning, LogSystem::MakeFormat("Global lock %s can't be acquired: %s") %
                         kWatchdogLockIdentifier % problem);
  }
  LOG_MSG(Warning, LogSystem::MakeFormat("Global lock %s can't be acquired. Another running "
                                         "application instance was detected.") %
                       kWatchdogLockIdentifier);
}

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

QtGlobalLock::QtGlobalLock(QString lockName) : name(std::move(lockName)) {
  // The file lies where only this user can change it, and neither its place
  // nor the mutexes' names follow the temporary directory: two runs of one
  // session meet at one lock whatever their environment says.
  const QString fileName = LockFileName(name);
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

QtGlobalLock::~QtGlobalLock() {
  // Still held here: the next holder writes its own file only after this
  // lock is gone, so nothing of it is lost. The file was kept open for this
  // (at process exit, what finds the lock's folder may be gone already).
  if (holderFile.isOpen()) holderFile.resize(0);
}

bool QtGlobalLock::Describe(const std::string& stagingDir, std::string* failure) {
  if (!holderFile.isOpen() && !OpenHolderFile(name, &holderFile, failure)) return false;
  const std::string text = HolderFileText({Platform::CurrentProcessId(), stagingDir});
  // Emptied first: a reader takes a file without the closing line as one
  // still being written.
  if (!holderFile.resize(0) || !holderFile.seek(0) ||
      holderFile.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !holderFile.flush()) {
    *failure = "the lock's holder file can't be written: " + holderFile.errorString().toStdString();
    return false;
  }
  return true;
}

std::string HolderFileText(const GlobalLockHolder& holder) {
  return "pid=" + std::to_string(holder.pid) + "\nstaging=" + holder.stagingDir + "\nend\n";
}

std::optional<GlobalLockHolder> ParseHolderFileText(const std::string& text) {
  static const std::string kPid = "pid=";
  static const std::string kStaging = "\nstaging=";
  static const std::string kEnd = "\nend\n";
  if (text.rfind(kPid, 0) != 0 || text.size() < kEnd.size() ||
      text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    return std::nullopt;
  }
  const std::size_t stagingAt = text.find(kStaging);
  if (stagingAt == std::string::npos || stagingAt + kStaging.size() > text.size() - kEnd.size()) {
    return std::nullopt;
  }
  const std::string digits = text.substr(kPid.size(), stagingAt - kPid.size());
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  GlobalLockHolder holder;
  holder.pid = std::stoll(digits);
  if (holder.pid <= 0) return std::nullopt;
  const std::size_t pathAt = stagingAt + kStaging.size();
  holder.stagingDir = text.substr(pathAt, text.size() - kEnd.size() - pathAt);
  return holder;
}

std::optional<GlobalLockHolder> ReadGlobalLockHolder() {
  QFile holderFile;
  std::string ignored;
  const QString name = GlobalLockName(QString::fromUtf8(kWatchdogLockIdentifier));
  if (!OpenHolderFile(name, &holderFile, &ignored)) return std::nullopt;
  // A holder file is a few hundred bytes; anything far larger is not one.
  const QByteArray text = holderFile.read(qint64{64} * 1024);
  std::optional<GlobalLockHolder> holder = ParseHolderFileText(text.toStdString());
  if (!holder || holder->pid == Platform::CurrentProcessId()) return std::nullopt;
  // Ended at once: a number that no process has any more counts as ended.
  if (Platform::ProcessWatch::OfProcess(holder->pid).WaitForAnyEnd(0)) return std::nullopt;
  return holder;
}

bool AcquireGlobalLock(std::string* cause) {
  std::string problem;
  if (TakeGlobalLock(&problem) == TakeResult::Taken) {
    LogAcquired();
    if (cause != nullptr) cause->clear();
    return true;
  }
  LogRefused(problem);
  if (cause != nullptr) *cause = problem;
  return false;
}

GlobalLockWait AcquireWatchdogGlobalLock(const std::string& stagingDir,
                                         std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  GlobalLockWait wait;
  std::optional<GlobalLockHolder> named;
  Clock::time_point waitingSince;
  Clock::time_point nextLog;
  // Since when the holder has not been told, when it has not.
  bool undescribed = false;
  Clock::time_point undescribedSince;
  for (;;) {
    std::string problem;
    const TakeResult taken = TakeGlobalLock(&problem);
    const Clock::time_point now = Clock::now();
    if (named)
      wait.waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waitingSince);
    if (taken == TakeResult::Taken) {
      if (named) {
        LOG_MSG(Message, LogSystem::MakeFormat("Global lock %s acquired after waiting %s seconds "
                                               "for the watchdog process %s") %
                             kWatchdogLockIdentifier % SecondsOf(now - waitingSince) % named->pid);
      }
      LogAcquired();
      std::string failure;
      if (!g_heldGlobalLocks.back()->Describe(stagingDir, &failure)) {
        LOG_MSG(Warning,
                LogSystem::MakeFormat("Global lock %s is held, but its holder can't be named: %s") %
                    kWatchdogLockIdentifier % failure);
      }
      wait.acquired = true;
      return wait;
    }
    if (taken == TakeResult::Failed) {
      LogRefused(problem);
      wait.cause = problem;
      return wait;
    }
    const std::optional<GlobalLockHolder> holder = ReadGlobalLockHolder();
    if (holder) {
      undescribed = false;
      const bool changed =
          !named || named->pid != holder->pid || named->stagingDir != holder->stagingDir;
      if (!named) waitingSince = now;
      if (changed) {
        LOG_MSG(Message, LogSystem::MakeFormat("Global lock %s is held by the watchdog process %s "
                                               "applying %s; waiting for it (%s seconds left)") %
                             kWatchdogLockIdentifier % holder->pid %
                             LogSystem::QuotedPathText(holder->stagingDir) %
                             SecondsOf(std::max(deadline - now, Clock::duration::zero())));
        nextLog = now + kWaitLogInterval;
      } else if (now >= nextLog) {
        LOG_MSG(Message, LogSystem::MakeFormat("Still waiting for the watchdog process %s to "
                                               "release global lock %s") %
                             holder->pid % kWatchdogLockIdentifier);
        nextLog = now + kWaitLogInterval;
      }
      named = holder;
    } else if (!undescribed) {
      undescribed = true;
      undescribedSince = now;
    }
    const bool givenUp =
        now >= deadline || (undescribed && now - undescribedSince >= kUndescribedHolderGrace);
    if (givenUp) {
      LogRefused(std::string());
      if (holder) {
        LOG_MSG(Warning, LogSystem::MakeFormat("Global lock %s is still held by the watchdog "
                                               "process %s applying %s") %
                             kWatchdogLockIdentifier % holder->pid %
                             LogSystem::QuotedPathText(holder->stagingDir));
      }
      wait.holder = holder;
      return wait;
    }
    // Woken early when the holder ends, which lets the lock go.
    const auto step = std::min<Clock::duration>(kWaitStep, deadline - now);
    const int milliseconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(step).count()) + 1;
    if (holder) {
      Platform::ProcessWatch::OfProcess(holder->pid).WaitForAnyEnd(milliseconds);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
  }
}
