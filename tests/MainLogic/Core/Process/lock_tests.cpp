// The locked file and the single-instance lock, across real processes.
//
// The contenders run in separate processes: this binary started again with
// "--helper <mode> <argument>", driven by one-line commands on its standard
// input and answering with one line per command on its standard output.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/Detail/QtLockedFile.h"
#include "MainLogic/Core/Process/GlobalLock.h"
#include "MainLogic/Core/Process/StagingLock.h"
#include "MainLogic/Platform/NamedMutex.h"
#include "MainLogic/Platform/Session.h"
#include "support/ChildProcess.h"
#include "support/LockIdentifier.h"
#include "support/LogCapture.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"

// Reads the private state of a locked file.
class QtLockedFileInspector {
 public:
  static const std::vector<Platform::MutexHandle>& Readers(const QtLockedFile& file) {
    return file.rmutexes;
  }
  static QString MutexName(const QtLockedFile& file) { return file.mutexName; }
  static bool IsWriteLocked(const QtLockedFile& file) {
    return file.lockMode == QtLockedFile::WriteLocked;
  }
};

namespace {

constexpr const char* kIdentifier = TestSupport::kWatchdogLockIdentifier;

boost::filesystem::path g_selfPath;

// ---------------------------------------------------------------------------
// Helper process side.

std::string ReadCommand() {
  std::string line;
  if (!std::getline(std::cin, line)) return "exit";
  return line;
}

void Answer(const std::string& text) { std::cout << text << std::endl; }

void PrintFrameworkMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  Answer("framework: " + message.toStdString());
}

// Holds the exclusive lock on a file until told to unlock or exit.
int HoldLock(const char* path) {
  QtLockedFile file;
  file.setFileName(QString::fromUtf8(path));
  file.open(QIODevice::ReadWrite);
  Answer(file.lock() ? "locked" : "refused");
  for (;;) {
    const std::string command = ReadCommand();
    if (command == "unlock") {
      Answer(file.unlock() ? "unlocked" : "unlock failed");
    } else if (command == "lock") {
      Answer(file.lock() ? "locked" : "refused");
    } else if (command == "exit") {
      return 0;
    }
  }
}

std::string WaitResultText(Platform::WaitResult result) {
  switch (result) {
    case Platform::WaitResult::Acquired:
    case Platform::WaitResult::Abandoned:
      return "held";
    case Platform::WaitResult::Timeout:
      return "refused";
    case Platform::WaitResult::Failed:
      break;
  }
  return "failed";
}

// Creates the named mutex and takes it, then follows commands: "release",
// "acquire", "exit". Stands for a reader of a locked file (a mutex name
// ending in a number) or for a foreign writer.
int HoldMutex(const char* name) {
  Platform::MutexHandle handle = Platform::CreateNamedMutex(name);
  if (!handle) {
    Answer("failed");
    return 1;
  }
  Answer(WaitResultText(Platform::TryAcquire(handle)));
  for (;;) {
    const std::string command = ReadCommand();
    if (command == "release") {
      Answer(Platform::ReleaseNamedMutex(handle) ? "released" : "release failed");
    } else if (command == "acquire") {
      Answer(WaitResultText(Platform::TryAcquire(handle)));
    } else if (command == "exit") {
      return 0;
    }
  }
}

// Takes the watchdog's lock, reporting every log line and framework message
// before the result, then holds it until told to exit.
int AcquireGlobal() {
  qInstallMessageHandler(PrintFrameworkMessage);
  LogSystem::g_logHooks.push_back([](LogSystem::LogLevel::T level, const std::string& text) {
    Answer("log " + std::to_string(static_cast<int>(level)) + ": " + text);
  });
  Answer(AcquireGlobalLock() ? "acquired" : "refused");
  while (ReadCommand() != "exit") {
  }
  return 0;
}

// Takes the watchdog's lock as a watchdog applying `staging` does, waiting
// up to 20 seconds for another watchdog, reporting every log line before the
// result; then holds it until told to exit.
int AcquireAsWatchdog(const char* staging) {
  LogSystem::g_logHooks.push_back([](LogSystem::LogLevel::T level, const std::string& text) {
    Answer("log " + std::to_string(static_cast<int>(level)) + ": " + text);
  });
  const GlobalLockWait wait = AcquireWatchdogGlobalLock(
      staging, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  Answer(wait.acquired ? "acquired" : "refused");
  while (ReadCommand() != "exit") {
  }
  return 0;
}

int RunHelper(const std::string& mode, const char* argument) {
  if (mode == "hold-lock") return HoldLock(argument);
  if (mode == "acquire-watchdog") return AcquireAsWatchdog(argument);
  if (mode == "hold-mutex") return HoldMutex(argument);
  if (mode == "acquire-global") return AcquireGlobal();
  std::cerr << "unknown helper mode " << mode << std::endl;
  return 2;
}

// ---------------------------------------------------------------------------
// Test side.

// Waits are bounded only to turn a hang into a failure.
constexpr int kLimitMs = 60000;

// One helper process, its errors shown with the test's own. It follows
// commands until its input is closed; it is killed if still running when it
// goes out of scope.
class Helper {
 public:
  // `tempDir`, when given, is the helper's temporary directory (TMPDIR, TMP
  // and TEMP); otherwise it inherits the test's.
  Helper(const std::string& mode, const QString& argument, const QString& tempDir = QString())
      : child_(g_selfPath, Options(mode, argument, tempDir)) {}

  // The next line of the helper's output, without the line end; empty when
  // it ended or said nothing in time.
  std::string ReadLine() { return child_.Started() ? child_.ReadLine(kLimitMs) : ""; }

  std::string Ask(const std::string& command) {
    return child_.Started() ? child_.Ask(command, kLimitMs) : "";
  }

  std::int64_t Pid() { return child_.Pid(); }

  // Lets the helper exit normally (it reads the end of its commands) and
  // waits until it has.
  void Exit() {
    child_.CloseInput();
    child_.Finish(kLimitMs);
  }

  // Ends the helper at once, without any cleanup of its own (SIGKILL on
  // POSIX).
  void Kill() { child_.Kill(); }

  bool Finished() { return !child_.Running(); }

 private:
  static TestSupport::ChildOptions Options(const std::string& mode, const QString& argument,
                                           const QString& tempDir) {
    TestSupport::ChildOptions options;
    options.arguments = {"--helper", mode, argument.toStdString()};
    if (!tempDir.isEmpty()) options.tempDir = tempDir.toStdString();
    options.forwardErrors = true;
    options.closeInput = false;
    return options;
  }

  TestSupport::ChildProcess child_;
};

std::vector<std::string> g_frameworkMessages;

void CollectFrameworkMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  g_frameworkMessages.push_back(message.toStdString());
}

// A temporary directory of its own, made the framework's temporary
// directory, and the framework messages of the test collected.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : TestSupport::kTempDirVariables) {
      const char* variable = name.c_str();
      savedTempVariables_.push_back({name, qEnvironmentVariableIsSet(variable), qgetenv(variable)});
      qputenv(variable, QFile::encodeName(TempPath()));
    }
    g_frameworkMessages.clear();
    previousHandler_ = qInstallMessageHandler(CollectFrameworkMessage);
  }

  void TearDown() override {
    qInstallMessageHandler(previousHandler_);
    g_heldGlobalLocks.clear();
    for (const SavedVariable& saved : savedTempVariables_) {
      if (saved.wasSet) {
        qputenv(saved.name.c_str(), saved.value);
      } else {
        qunsetenv(saved.name.c_str());
      }
    }
    savedTempVariables_.clear();
  }

  // An existing file in the test's directory.
  QString MakeFile(const QString& name, const QByteArray& content = QByteArray()) {
    const QString path = QDir(TempPath()).absoluteFilePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
  }

  // The writer mutex name of a file, as every process computes it.
  static QString WriterName(const QString& path) {
    return QStringLiteral("QtLockedFile mutex ") + QFileInfo(path).absoluteFilePath().toLower();
  }

  // The test's directory, as the framework spells paths.
  QString TempPath() const {
    return QDir::cleanPath(QString::fromStdString(tempDir_.path().string()));
  }

  TestSupport::TempDir tempDir_;

 private:
  struct SavedVariable {
    std::string name;
    bool wasSet;
    QByteArray value;
  };
  std::vector<SavedVariable> savedTempVariables_;
  QtMessageHandler previousHandler_ = nullptr;
};

// An open locked file on `path`.
std::unique_ptr<QtLockedFile> OpenLockedFile(const QString& path) {
  auto file = std::make_unique<QtLockedFile>();
  file->setFileName(path);
  EXPECT_TRUE(file->open(QIODevice::ReadWrite));
  return file;
}

std::string SessionHex() {
  std::uint32_t session = 0;
  if (!Platform::CurrentSessionNumber(&session)) return "";
  return "-" + QString::number(session, 16).toStdString();
}

// ---------------------------------------------------------------------------
// Lock names.

TEST(GlobalLockNameTest, NamesFromIdentifiers) {
  const std::string session = SessionHex();
  struct Row {
    const char* identifier;
    std::string expected;
  };
  const Row rows[] = {
      // The watchdog's own identifier.
      {kIdentifier, "TavikLauncherdbdab-e9fd" + session},
      // No letters: an empty prefix; the standard CRC-16/X-25 check value.
      {"123456789", "-906e" + session},
      // The prefix is cut to 18 letters; the checksum covers everything.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQR-3bad" + session},
      // Letters outside ASCII are removed like any other character.
      {"T\xC3\xA4vik", "Tvik-18b1" + session},
      // No leading zeros in the checksum.
      {"id35", "id-91" + session},
      {"", "-0" + session},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identifier);
    EXPECT_EQ(GlobalLockName(QString::fromUtf8(row.identifier)).toStdString(), row.expected);
  }
}

TEST(GlobalLockNameTest, SessionPartIsTheLowerCaseHexSessionNumber) {
  std::uint32_t session = 0;
  ASSERT_TRUE(Platform::CurrentSessionNumber(&session));
  const std::string name = GlobalLockName(QString::fromUtf8(kIdentifier)).toStdString();
  const std::string prefix = "TavikLauncherdbdab-e9fd-";
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  const std::string hex = name.substr(prefix.size());
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_TRUE(hex == "0" || hex[0] != '0') << hex;
  EXPECT_EQ(std::stoul(hex, nullptr, 16), session);
}

// ---------------------------------------------------------------------------
// The locked file.

TEST_F(LockTest, ContentionIsSilentAndEndsWhenTheHolderUnlocks) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  Helper holder("hold-lock", path);
  ASSERT_EQ(holder.ReadLine(), "locked");

  auto file = OpenLockedFile(path);
  EXPECT_FALSE(file->lock());
  EXPECT_FALSE(QtLockedFileInspector::IsWriteLocked(*file));
  EXPECT_TRUE(g_frameworkMessages.empty()) << g_frameworkMessages.front();

  ASSERT_EQ(holder.Ask("unlock"), "unlocked");
  EXPECT_TRUE(file->lock());
  // Now the helper is the one refused.
  EXPECT_EQ(holder.Ask("lock"), "refused");
  EXPECT_TRUE(file->unlock());
  EXPECT_EQ(holder.Ask("lock"), "locked");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, TheLockIsFreeOnceItsHolderIsGone) {
  // How the holder goes. A helper process that exits or is killed leaves
  // the lock to this process; a locked file of this process that is
  // destroyed leaves it to a waiting helper.
  enum class Gone { Exits, IsKilled, IsDestroyed };
  struct Row {
    const char* name;
    Gone gone;
  };
  const Row rows[] = {
      {"a holder process that exits", Gone::Exits},
      {"a holder process that is killed", Gone::IsKilled},
      {"a locked file of this process that is destroyed", Gone::IsDestroyed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString path = MakeFile(QStringLiteral("lockfile-") + QString::fromLatin1(row.name));
    if (row.gone == Gone::IsDestroyed) {
      auto holder = OpenLockedFile(path);
      ASSERT_TRUE(holder->lock());
      Helper contender("hold-lock", path);
      ASSERT_EQ(contender.ReadLine(), "refused");

      holder.reset();
      EXPECT_EQ(contender.Ask("lock"), "locked");
    } else {
      Helper holder("hold-lock", path);
      ASSERT_EQ(holder.ReadLine(), "locked");
      auto file = OpenLockedFile(path);
      ASSERT_FALSE(file->lock());

      if (row.gone == Gone::Exits) {
        holder.Exit();
      } else {
        holder.Kill();
      }
      ASSERT_TRUE(holder.Finished());
      EXPECT_TRUE(file->lock());
    }
    EXPECT_TRUE(g_frameworkMessages.empty());
  }
}

TEST_F(LockTest, PathsDifferingInLetterCaseShareTheirMutexes) {
  // Two distinct files on a case-sensitive file system, one name to the
  // mutexes.
  const QString upper = MakeFile(QStringLiteral("Lock.File"));
  const QString lower = MakeFile(QStringLiteral("lock.file"));
  Helper holder("hold-lock", upper);
  ASSERT_EQ(holder.ReadLine(), "locked");

  auto file = OpenLockedFile(lower);
  EXPECT_FALSE(file->lock());
  EXPECT_EQ(QtLockedFileInspector::MutexName(*file), WriterName(upper));
  EXPECT_EQ(QtLockedFileInspector::MutexName(*file).toStdString(),
            "QtLockedFile mutex " + QDir(TempPath()).absolutePath().toLower().toStdString() +
                "/lock.file");
}

TEST_F(LockTest, AForeignWriterMutexBlocksTheLock) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  Helper writer("hold-mutex", WriterName(path));
  ASSERT_EQ(writer.ReadLine(), "held");

  auto file = OpenLockedFile(path);
  EXPECT_FALSE(file->lock());
  ASSERT_EQ(writer.Ask("release"), "released");
  EXPECT_TRUE(file->lock());
  EXPECT_EQ(writer.Ask("acquire"), "refused");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, AReaderUpToNumber63BlocksTheLockAndAFailedLockOwnsNothing) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  for (const char* number : {"0", "63"}) {
    SCOPED_TRACE(number);
    Helper reader("hold-mutex", WriterName(path) + QString::fromLatin1(number));
    ASSERT_EQ(reader.ReadLine(), "held");

    auto file = OpenLockedFile(path);
    EXPECT_FALSE(file->lock());
    EXPECT_FALSE(QtLockedFileInspector::IsWriteLocked(*file));
    EXPECT_TRUE(QtLockedFileInspector::Readers(*file).empty());
    EXPECT_TRUE(g_frameworkMessages.empty());

    // The writer mutex was given back: another process takes it.
    Helper writer("hold-mutex", WriterName(path));
    EXPECT_EQ(writer.ReadLine(), "held");
    writer.Exit();

    reader.Exit();
    EXPECT_TRUE(file->lock());
  }
}

TEST_F(LockTest, AReaderNumber64IsNotLookedAt) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  Helper reader("hold-mutex", WriterName(path) + QStringLiteral("64"));
  ASSERT_EQ(reader.ReadLine(), "held");

  auto file = OpenLockedFile(path);
  EXPECT_TRUE(file->lock());
  EXPECT_TRUE(QtLockedFileInspector::Readers(*file).empty());
}

TEST_F(LockTest, ExistingReaderMutexesAreHeldWithTheLock) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  // Readers that have come and gone: their mutexes exist but are free.
  // Several of them, so that the lock gathers more than one handle.
  std::vector<std::unique_ptr<Helper>> readers;
  for (const char* number : {"0", "7", "63"}) {
    SCOPED_TRACE(number);
    readers.push_back(
        std::make_unique<Helper>("hold-mutex", WriterName(path) + QString::fromLatin1(number)));
    ASSERT_EQ(readers.back()->ReadLine(), "held");
    ASSERT_EQ(readers.back()->Ask("release"), "released");
  }

  auto file = OpenLockedFile(path);
  ASSERT_TRUE(file->lock());
  EXPECT_EQ(QtLockedFileInspector::Readers(*file).size(), readers.size());
  for (const auto& reader : readers) EXPECT_EQ(reader->Ask("acquire"), "refused");

  ASSERT_TRUE(file->unlock());
  EXPECT_TRUE(QtLockedFileInspector::Readers(*file).empty());
  for (const auto& reader : readers) EXPECT_EQ(reader->Ask("acquire"), "held");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, LockingTwiceReturnsTrueAndOneUnlockReleases) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  auto file = OpenLockedFile(path);
  ASSERT_TRUE(file->lock());
  EXPECT_TRUE(file->lock());
  EXPECT_TRUE(file->unlock());
  EXPECT_TRUE(file->unlock());

  Helper other("hold-lock", path);
  EXPECT_EQ(other.ReadLine(), "locked");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, ClosingALockedFileAndDestroyingItReleasesEverything) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  Helper reader("hold-mutex", WriterName(path) + QStringLiteral("3"));
  ASSERT_EQ(reader.ReadLine(), "held");
  ASSERT_EQ(reader.Ask("release"), "released");

  auto file = OpenLockedFile(path);
  ASSERT_TRUE(file->lock());
  file->close();
  file.reset();

  EXPECT_EQ(reader.Ask("acquire"), "held");
  ASSERT_EQ(reader.Ask("release"), "released");
  Helper other("hold-lock", path);
  EXPECT_EQ(other.ReadLine(), "locked");
}

// Points the named mutexes at another directory for its lifetime.
class MutexDirectoryOverride {
 public:
  explicit MutexDirectoryOverride(const QString& directory) : saved_(Platform::MutexDirectory()) {
    Platform::SetMutexDirectory(directory.toStdString());
  }
  ~MutexDirectoryOverride() { Platform::SetMutexDirectory(saved_); }

 private:
  std::string saved_;
};

TEST_F(LockTest, ARefusedMutexIsWarnedAboutAndALaterAttemptCanSucceed) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "named mutexes use no directory here";
  const QString path = MakeFile(QStringLiteral("lockfile"));
  auto file = OpenLockedFile(path);
  {
    // A mutex directory that others could change is refused.
    const QString shared = QDir(TempPath()).absoluteFilePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_TRUE(QFile::setPermissions(
        shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    MutexDirectoryOverride override(shared);
    EXPECT_FALSE(file->lock());
  }
  ASSERT_EQ(g_frameworkMessages.size(), 1u);
  const std::string prefix = "QtLockedFile::lock(): CreateMutex failed";
  // The errno warning appends the system's text of the error.
  EXPECT_EQ(g_frameworkMessages[0].compare(0, prefix.size(), prefix), 0) << g_frameworkMessages[0];
  EXPECT_GT(g_frameworkMessages[0].size(), prefix.size()) << g_frameworkMessages[0];
  // The failure is kept as one sentence with that text, for the caller.
  EXPECT_EQ(file->lockFailure().toStdString(),
            prefix + ": " + QString::fromLocal8Bit(std::strerror(EACCES)).toStdString());

  g_frameworkMessages.clear();
  EXPECT_TRUE(file->lock());
  EXPECT_TRUE(file->lockFailure().isEmpty());
  EXPECT_TRUE(g_frameworkMessages.empty());
  Helper other("hold-lock", path);
  EXPECT_EQ(other.ReadLine(), "refused");
}

TEST_F(LockTest, TruncatingOpenIsRefusedAndLockThenFails) {
  const QString path = MakeFile(QStringLiteral("lockfile"), "keep");
  QtLockedFile file;
  file.setFileName(path);
  EXPECT_FALSE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
  EXPECT_FALSE(file.isOpen());
  ASSERT_EQ(g_frameworkMessages.size(), 1u);
  EXPECT_EQ(g_frameworkMessages[0], "QtLockedFile::open(): Truncate mode not allowed.");
  EXPECT_EQ(QFileInfo(path).size(), 4);

  g_frameworkMessages.clear();
  EXPECT_FALSE(file.lock());
  EXPECT_FALSE(file.unlock());
  EXPECT_EQ(g_frameworkMessages,
            (std::vector<std::string>{"QtLockedFile::lock(): file is not opened",
                                      "QtLockedFile::unlock(): file is not opened"}));
}

TEST_F(LockTest, OpenWithoutTruncateKeepsTheContent) {
  const QString path = MakeFile(QStringLiteral("lockfile"), "keep");
  auto file = OpenLockedFile(path);
  EXPECT_TRUE(file->isOpen());
  EXPECT_TRUE(file->lock());
  EXPECT_EQ(file->readAll(), QByteArray("keep"));
  EXPECT_TRUE(g_frameworkMessages.empty());
}

// ---------------------------------------------------------------------------
// The single-instance lock.

class GlobalLockTest : public LockTest {
 protected:
  // A runtime directory of the test's own, inherited by its helpers, where
  // the lock's files lie (POSIX).
  void SetUp() override {
    LockTest::SetUp();
    const QString runtime = QDir(TempPath()).absoluteFilePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkdir(runtime));
    ASSERT_TRUE(QFile::setPermissions(
        runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    Platform::SetMutexDirectory(
        QFile::encodeName(runtime + QStringLiteral("/watchdog-mutex")).toStdString());
  }

  void TearDown() override {
    LockTest::TearDown();
    Platform::SetMutexDirectory(std::string());
    qputenv("XDG_RUNTIME_DIR", savedRuntime_);
  }

  static QString LockFileName() {
    return GlobalLockName(QString::fromUtf8(kIdentifier)) + QStringLiteral("-lockfile");
  }

  // Where the lock file lies, worked out apart from the code under test: the
  // mutex directory on POSIX, the user's local application data (as the
  // framework finds it) on Windows.
  static QString LockFilePath() {
    const QString mutexes = QString::fromStdString(Platform::MutexDirectory());
    const QString folder =
        !mutexes.isEmpty() ? mutexes
                           : QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                 QStringLiteral("/watchdog-lock");
    return folder + QLatin1Char('/') + LockFileName();
  }

  // The messages logged so far, each as "<level number>: <message>".
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const TestSupport::LogCapture::Entry& entry : log_.entries())
      lines.push_back(std::to_string(static_cast<int>(entry.level)) + ": " + entry.message);
    return lines;
  }

  TestSupport::LogCapture log_;

 private:
  QByteArray savedRuntime_;
};

TEST_F(GlobalLockTest, TheLockFileLiesInTheSessionsFolderNotInTheTemporaryDirectory) {
  ASSERT_EQ(QDir::tempPath(), TempPath());
  ASSERT_TRUE(AcquireGlobalLock());
  ASSERT_EQ(g_heldGlobalLocks.size(), 1u);
  EXPECT_EQ(QDir::fromNativeSeparators(g_heldGlobalLocks[0]->Path()), LockFilePath());
  EXPECT_EQ(LockFileName(), QStringLiteral("TavikLauncherdbdab-e9fd") +
                                QString::fromStdString(SessionHex()) + QStringLiteral("-lockfile"));
  EXPECT_TRUE(QFileInfo::exists(LockFilePath()));
  EXPECT_FALSE(QFileInfo::exists(QDir(TempPath()).absoluteFilePath(LockFileName())));
  // The mutexes are named after the lock file's name, in the session's
  // namespace: no path, so no environment, goes into them.
  EXPECT_EQ(
      QtLockedFileInspector::MutexName(g_heldGlobalLocks[0]->File()).toStdString(),
      Platform::SessionMutexName("QtLockedFile mutex " + LockFileName().toLower().toStdString()));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"1: Global lock " + std::string(kIdentifier) +
                                                 " acquired successfully"});
}

TEST_F(GlobalLockTest, ProcessesWithOtherTemporaryDirectoriesMeetAtTheOneLock) {
  // TMPDIR on POSIX, TMP and TEMP on Windows: a launcher, a sandbox or a
  // service manager may set them per process.
  const QString otherTemp = QDir(TempPath()).absoluteFilePath(QStringLiteral("other temp"));
  ASSERT_TRUE(QDir().mkdir(otherTemp));
  ASSERT_TRUE(AcquireGlobalLock());

  Helper second("acquire-global", QString(), otherTemp);
  EXPECT_EQ(second.ReadLine(), "log 3: Global lock " + std::string(kIdentifier) +
                                   " can't be acquired. Another running application instance "
                                   "was detected.");
  EXPECT_EQ(second.ReadLine(), "refused");
  second.Exit();

  g_heldGlobalLocks.clear();
  Helper holder("acquire-global", QString(), otherTemp);
  EXPECT_EQ(holder.ReadLine(),
            "log 1: Global lock " + std::string(kIdentifier) + " acquired successfully");
  ASSERT_EQ(holder.ReadLine(), "acquired");
  // Held elsewhere: no cause of another kind to tell.
  std::string cause = "unchanged";
  EXPECT_FALSE(AcquireGlobalLock(&cause));
  EXPECT_EQ(cause, "");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(GlobalLockTest, ALockFileOfAnEarlierRunIsReusedUnchanged) {
  // The folder as an earlier run has left it (on POSIX made and checked as
  // the mutexes' directory).
  ASSERT_EQ(Platform::MutexDirectoryProblem(), "");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(LockFilePath()).path()));
  QFile earlier(LockFilePath());
  ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
  earlier.write("earlier run");
  earlier.close();

  ASSERT_TRUE(AcquireGlobalLock());
  QFile again(LockFilePath());
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("earlier run"));
}

TEST_F(GlobalLockTest, ASecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
  ASSERT_TRUE(AcquireGlobalLock());

  Helper second("acquire-global", QString());
  const std::string warning = "log 3: Global lock " + std::string(kIdentifier) +
                              " can't be acquired. Another running application instance was "
                              "detected.";
  // The warning is the only line before the result: no framework message.
  EXPECT_EQ(second.ReadLine(), warning);
  EXPECT_EQ(second.ReadLine(), "refused");
  second.Exit();

  // The first process keeps its lock.
  ASSERT_EQ(g_heldGlobalLocks.size(), 1u);
  Helper third("acquire-global", QString());
  EXPECT_EQ(third.ReadLine(), warning);
  EXPECT_EQ(third.ReadLine(), "refused");
  third.Exit();

  g_heldGlobalLocks.clear();
  Helper fourth("acquire-global", QString());
  EXPECT_EQ(fourth.ReadLine(),
            "log 1: Global lock " + std::string(kIdentifier) + " acquired successfully");
  EXPECT_EQ(fourth.ReadLine(), "acquired");
}

TEST_F(GlobalLockTest, TheLockIsFreeAgainWhenItsHolderEnds) {
  {
    Helper holder("acquire-global", QString());
    holder.ReadLine();
    ASSERT_EQ(holder.ReadLine(), "acquired");
    EXPECT_FALSE(AcquireGlobalLock());
    holder.Exit();
  }
  EXPECT_TRUE(AcquireGlobalLock());
  g_heldGlobalLocks.clear();

  {
    Helper holder("acquire-global", QString());
    holder.ReadLine();
    ASSERT_EQ(holder.ReadLine(), "acquired");
    EXPECT_FALSE(AcquireGlobalLock());
    holder.Kill();
  }
  EXPECT_TRUE(AcquireGlobalLock());
  EXPECT_TRUE(g_frameworkMessages.empty());
  ASSERT_EQ(LogLines().size(), 4u);
  EXPECT_EQ(LogLines()[0].substr(0, 3), "3: ");
  EXPECT_EQ(LogLines()[1].substr(0, 3), "1: ");
  EXPECT_EQ(LogLines()[2].substr(0, 3), "3: ");
  EXPECT_EQ(LogLines()[3].substr(0, 3), "1: ");
}

TEST_F(GlobalLockTest, AnUnusableLockFileIsRefusedWithItsReasonFirst) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "POSIX lock files only";
  ASSERT_EQ(Platform::MutexDirectoryProblem(), "");
  const QString lockFile = LockFilePath();
  const QString target = QDir(TempPath()).absoluteFilePath(QStringLiteral("planted"));
  struct Row {
    const char* name;
    std::function<bool()> plant;
    std::string reason;
  };
  const std::string quoted = "\"" + lockFile.toStdString() + "\"";
  const Row rows[] = {
      {"a link to a file that does not exist yet", [&] { return QFile::link(target, lockFile); },
       quoted + " is a symbolic link"},
      {"a directory", [&] { return QDir().mkdir(lockFile); },
       quoted + " can't be opened: Is a directory"},
      {"another user's file",
       [&] {
         QFile file(lockFile);
         return file.open(QIODevice::WriteOnly) &&
                TestSupport::GiveToNobody(QFile::encodeName(lockFile).toStdString());
       },
       quoted + " belongs to another user (uid 65534)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    QFile::remove(lockFile);
    QDir().rmdir(lockFile);
    if (!row.plant()) {
      std::cout << "cannot plant " << row.name << " here: row left out\n";
      continue;
    }
    std::string cause;
    EXPECT_FALSE(AcquireGlobalLock(&cause));
    EXPECT_EQ(cause, "the lock file " + row.reason);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{
                  "3: Global lock " + std::string(kIdentifier) +
                      " can't be acquired: the lock file " + row.reason,
                  "3: Global lock " + std::string(kIdentifier) +
                      " can't be acquired. Another running application instance was detected."}));
    // A link is never followed: nothing was made at its target.
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(g_heldGlobalLocks.empty());
  }
  QFile::remove(lockFile);
  QDir().rmdir(lockFile);
  EXPECT_TRUE(AcquireGlobalLock());
}

TEST_F(GlobalLockTest, AnUnusableMutexDirectoryIsRefusedWithItsReasonFirst) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "named mutexes use no directory here";
  const QString shared = QDir(TempPath()).absoluteFilePath(QStringLiteral("shared"));
  ASSERT_TRUE(QDir().mkdir(shared));
  ASSERT_TRUE(QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::WriteOther |
                                                QFileDevice::ReadOther | QFileDevice::ExeOther));
  std::string cause;
  {
    MutexDirectoryOverride override(shared);
    EXPECT_FALSE(AcquireGlobalLock(&cause));
  }
  EXPECT_EQ(cause, "the mutex directory \"" + shared.toStdString() +
                       "\" is open to other users (mode 0707)");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "3: Global lock " + std::string(kIdentifier) +
                                " can't be acquired: the mutex directory \"" +
                                shared.toStdString() + "\" is open to other users (mode 0707)",
                            "3: Global lock " + std::string(kIdentifier) +
                                " can't be acquired. Another running application instance was "
                                "detected."}));
  EXPECT_TRUE(AcquireGlobalLock());
}

TEST_F(GlobalLockTest, AMutexThatTheSystemRefusesIsTheCause) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "named mutexes use no directory here";
  ASSERT_EQ(Platform::MutexDirectoryProblem(), "");
  // A link where the writer mutex's file goes is never followed.
  const QString writer =
      QString::fromStdString(Platform::MutexDirectory() + "/" +
                             Platform::MutexFileName(Platform::SessionMutexName(
                                 "QtLockedFile mutex " + LockFileName().toLower().toStdString())));
  const QString target = QDir(TempPath()).absoluteFilePath(QStringLiteral("planted"));
  ASSERT_TRUE(QFile::link(target, writer));
  std::string cause;
  EXPECT_FALSE(AcquireGlobalLock(&cause));
  const std::string reason =
      "QtLockedFile::lock(): CreateMutex failed: " + std::string(std::strerror(ELOOP));
  EXPECT_EQ(cause, reason);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "3: Global lock " + std::string(kIdentifier) + " can't be acquired: " + reason,
                "3: Global lock " + std::string(kIdentifier) +
                    " can't be acquired. Another running application instance was detected."}));
  EXPECT_FALSE(QFileInfo::exists(target));

  ASSERT_TRUE(QFile::remove(writer));
  EXPECT_TRUE(AcquireGlobalLock(&cause));
}

// ---------------------------------------------------------------------------
// The holder of the single-instance lock, and the lock of a staging
// directory.

TEST(GlobalLockHolderTest, TheHolderFileTextReadsBackAndAnythingElseTellsNoHolder) {
  const GlobalLockHolder holder{4242, "C:\\Games\\Grüße\\update_tmp"};
  const std::string text = HolderFileText(holder);
  EXPECT_EQ(text, "pid=4242\nstaging=C:\\Games\\Grüße\\update_tmp\nend\n");
  struct Row {
    const char* name;
    std::string text;
    bool told;
    std::int64_t pid;
    std::string staging;
  };
  const Row rows[] = {
      {"written whole", text, true, 4242, holder.stagingDir},
      {"a POSIX name with a line break", "pid=7\nstaging=/a\nb\nend\n", true, 7, "/a\nb"},
      {"an empty staging directory", "pid=7\nstaging=\nend\n", true, 7, ""},
      {"empty", "", false, 0, ""},
      {"cut short", text.substr(0, text.size() - 2), false, 0, ""},
      {"no closing line", "pid=7\nstaging=/a\n", false, 0, ""},
      {"no staging line", "pid=7\nend\n", false, 0, ""},
      {"no number", "pid=\nstaging=/a\nend\n", false, 0, ""},
      {"not a number", "pid=7x\nstaging=/a\nend\n", false, 0, ""},
      {"zero", "pid=0\nstaging=/a\nend\n", false, 0, ""},
      {"a number too large", "pid=99999999999999999999\nstaging=/a\nend\n", false, 0, ""},
      {"something else", "locked by me\n", false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<GlobalLockHolder> parsed = ParseHolderFileText(row.text);
    ASSERT_EQ(parsed.has_value(), row.told);
    if (!parsed) continue;
    EXPECT_EQ(parsed->pid, row.pid);
    EXPECT_EQ(parsed->stagingDir, row.staging);
  }
}

TEST(StagingLockTest, TheLockFileLiesBesideTheStagingDirectory) {
  namespace fs = boost::filesystem;
  struct Row {
    fs::path staging;
    fs::path lockFile;
  };
  const Row rows[] = {
      {"/games/x/update_tmp", "/games/x/update_tmp.watchdog-lock"},
      {"/games/x/update_tmp/", "/games/x/update_tmp.watchdog-lock"},
      {"/games/x/update_tmp/.", "/games/x/update_tmp.watchdog-lock"},
      {"update_tmp", "update_tmp.watchdog-lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.staging.string());
    EXPECT_EQ(Process::StagingLockPath(row.staging), row.lockFile);
  }
}

TEST_F(LockTest, AStagingDirectoryIsLockedByOneProcessAtATime) {
  namespace fs = boost::filesystem;
  const fs::path staging = tempDir_.path() / "update_tmp";
  const auto now = std::chrono::steady_clock::now();
  {
    const Process::StagingLock held = Process::StagingLock::Acquire(staging, now);
    ASSERT_EQ(held.GetState(), Process::StagingLock::State::Held) << held.Problem();
    // The staging directory itself need not exist; its folder must.
    EXPECT_TRUE(fs::is_regular_file(tempDir_.path() / "update_tmp.watchdog-lock"));
    EXPECT_FALSE(fs::exists(staging));
    const Process::StagingLock second = Process::StagingLock::Acquire(staging, now);
    EXPECT_EQ(second.GetState(), Process::StagingLock::State::Busy);
    EXPECT_EQ(second.Problem(), "");
  }
  EXPECT_EQ(Process::StagingLock::Acquire(staging, now).GetState(),
            Process::StagingLock::State::Held);
  // Nothing can be applied in a folder that does not exist, and no one else
  // can work there either.
  EXPECT_EQ(
      Process::StagingLock::Acquire(tempDir_.path() / "missing" / "update_tmp", now).GetState(),
      Process::StagingLock::State::NotNeeded);
  EXPECT_FALSE(fs::exists(tempDir_.path() / "missing"));
  EXPECT_EQ(Process::StagingLock::Acquire(fs::path(), now).GetState(),
            Process::StagingLock::State::NotNeeded);
}

TEST_F(GlobalLockTest, AWatchdogHolderIsNamedAndWaitedForUntilItLetsGo) {
  const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  const std::string id = kIdentifier;
  ASSERT_TRUE(AcquireWatchdogGlobalLock("/games/first/update_tmp", later()).acquired);
  const std::string ownPid = std::to_string(QCoreApplication::applicationPid());

  Helper second("acquire-watchdog", QStringLiteral("/games/second/update_tmp"));
  const std::string waiting = second.ReadLine();
  EXPECT_EQ(waiting.rfind("log 2: Global lock " + id + " is held by the watchdog process " +
                              ownPid + " applying \"/games/first/update_tmp\"; waiting for it (",
                          0),
            0u)
      << waiting;
  g_heldGlobalLocks.clear();
  const std::string after = second.ReadLine();
  EXPECT_EQ(after.rfind("log 2: Global lock " + id + " acquired after waiting ", 0), 0u) << after;
  EXPECT_NE(after.find(" seconds for the watchdog process " + ownPid), std::string::npos) << after;
  EXPECT_EQ(second.ReadLine(), "log 1: Global lock " + id + " acquired successfully");
  EXPECT_EQ(second.ReadLine(), "acquired");

  // The holder file now names the second one.
  const std::optional<GlobalLockHolder> holder = ReadGlobalLockHolder();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, second.Pid());
  EXPECT_EQ(holder->stagingDir, "/games/second/update_tmp");

  // Killed, it names no one: its process has ended.
  second.Kill();
  EXPECT_FALSE(ReadGlobalLockHolder());
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(GlobalLockTest, AHolderThatDoesNotDescribeItselfIsRefusedAsBefore) {
  Helper holder("acquire-global", QString());
  holder.ReadLine();
  ASSERT_EQ(holder.ReadLine(), "acquired");
  const GlobalLockWait wait = AcquireWatchdogGlobalLock(
      "/games/x/update_tmp", std::chrono::steady_clock::now() + std::chrono::seconds(20));
  EXPECT_FALSE(wait.acquired);
  EXPECT_EQ(wait.cause, "");
  EXPECT_FALSE(wait.holder);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"3: Global lock " + std::string(kIdentifier) +
                                                 " can't be acquired. Another running "
                                                 "application instance was detected."});
  holder.Exit();
  // Once it is gone, the lock is taken and this process named as its holder.
  EXPECT_TRUE(
      AcquireWatchdogGlobalLock("/games/x/update_tmp", std::chrono::steady_clock::now()).acquired);
  Helper reader("acquire-watchdog", QStringLiteral("/games/y/update_tmp"));
  EXPECT_EQ(reader.ReadLine().rfind("log 2: Global lock " + std::string(kIdentifier) +
                                        " is held by the watchdog process " +
                                        std::to_string(QCoreApplication::applicationPid()) +
                                        " applying \"/games/x/update_tmp\"",
                                    0),
            0u);
  reader.Kill();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--helper") == 0) {
    return RunHelper(argv[2], argc >= 4 ? argv[3] : "");
  }
  QCoreApplication application(argc, argv);
  g_selfPath = QCoreApplication::applicationFilePath().toStdString();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
