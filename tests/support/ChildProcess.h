// Runs a program as a real child process and collects what it did: its exit
// status and everything it wrote. Used for the tests that must cross a
// process boundary (exit codes, exit hooks, locks, detached starts).
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>
#include <vector>

namespace TestSupport {

struct ChildResult {
  bool started = false;
  bool crashed = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv;
  std::string input;
  bool closeInput = true;
  boost::filesystem::path workDir;
  boost::filesystem::path tempDir;  // the child's temporary directory, when given
  int timeoutMs = 60000;
};

// The environment variables that name the temporary directory: TMPDIR on
// POSIX, TMP and TEMP on Windows (GetTempPath reads TMP, then TEMP). A test
// that gives a program a temporary directory of its own sets all of them.
inline const std::vector<std::string> kTempDirVariables = {"TMPDIR", "TMP", "TEMP"};

// `env` with every temporary-directory variable set to `dir`.
inline void SetTempDir(QProcessEnvironment& env, const QString& dir) {
  for (const std::string& name : kTempDirVariables) env.insert(QString::fromStdString(name), dir);
}

// Whether a child ended with exit(-42), the critical end: -42 where the
// system keeps the whole exit code (Windows), its low byte 214 where it keeps
// one byte (POSIX, and Wine).
inline bool IsCriticalExit(int exitCode) { return static_cast<unsigned char>(exitCode) == 214; }

inline ChildResult RunChild(const boost::filesystem::path& program, const ChildOptions& options) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& name : options.unsetEnv) env.remove(QString::fromStdString(name));
  if (!options.tempDir.empty()) SetTempDir(env, QString::fromStdString(options.tempDir.string()));
  for (const auto& [name, value] : options.setEnv)
    env.insert(QString::fromStdString(name), QString::fromStdString(value));
  process.setProcessEnvironment(env);
  if (!options.workDir.empty())
    process.setWorkingDirectory(QString::fromStdString(options.workDir.string()));
  QStringList args;
  for (const auto& a : options.arguments) args << QString::fromStdString(a);
  process.start(QString::fromStdString(program.string()), args);
  ChildResult result;
  result.started = process.waitForStarted(10000);
  if (!result.started) return result;
  if (!options.input.empty())
    process.write(options.input.data(), static_cast<qint64>(options.input.size()));
  if (options.closeInput) process.closeWriteChannel();
  if (!process.waitForFinished(options.timeoutMs)) {
    process.kill();
    process.waitForFinished(5000);
  }
  result.crashed = process.exitStatus() == QProcess::CrashExit;
  result.exitCode = process.exitCode();
  // A program's text output ends its lines with CR LF on Windows.
  result.out = process.readAllStandardOutput().replace("\r\n", "\n").toStdString();
  result.err = process.readAllStandardError().replace("\r\n", "\n").toStdString();
  return result;
}

}  // namespace TestSupport
