// The fixture of the lock tests, across real processes: the contenders run
// in separate processes, this program started again with "--helper <mode>
// <argument>" (lock_test_main.cpp), driven by one-line commands on its
// standard input and answering with one line per command on its standard
// output.
#pragma once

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
#include "support/TestMain.h"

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

namespace LockTests {

constexpr const char* kIdentifier = TestSupport::kWatchdogLockIdentifier;

// ---------------------------------------------------------------------------
// Test side.

// Waits are bounded only to turn a hang into a failure.
inline constexpr int kLimitMs = 60000;

// One helper process, its errors shown with the test's own. It follows
// commands until its input is closed; it is killed if still running when it
// goes out of scope.
class Helper {
 public:
  // `tempDir`, when given, is the helper's temporary directory (TMPDIR, TMP
  // and TEMP); otherwise it inherits the test's.
  Helper(const std::string& mode, const QString& argument, const QString& tempDir = QString())
      : child_(TestSupport::SelfProgram(), Options(mode, argument, tempDir)) {}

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

inline std::vector<std::string> g_frameworkMessages;

inline void CollectFrameworkMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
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
inline std::unique_ptr<QtLockedFile> OpenLockedFile(const QString& path) {
  auto file = std::make_unique<QtLockedFile>();
  file->setFileName(path);
  EXPECT_TRUE(file->open(QIODevice::ReadWrite));
  return file;
}

inline std::string SessionHex() {
  std::uint32_t session = 0;
  if (!Platform::CurrentSessionNumber(&session)) return "";
  return "-" + QString::number(session, 16).toStdString();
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

}  // namespace LockTests
