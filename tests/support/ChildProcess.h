// Runs a program as a real child process and collects what it did: its exit
// status and everything it wrote. The one runner of child processes for the
// tests that must cross a process boundary (exit codes, exit hooks, locks,
// detached starts, a watchdog killed half-way). The OS layer's own tests,
// built without Qt, start theirs through PlatformTest::ChildProcess.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <boost/filesystem/path.hpp>

namespace TestSupport {

struct ChildResult {
  bool started = false;
  // Ended by a signal (killed) rather than by an exit.
  bool crashed = false;
  // Still running when the wait ran out; it was killed then.
  bool timedOut = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv;
  // Written to the child's standard input once it has started.
  std::string input;
  bool closeInput = true;
  boost::filesystem::path workDir;
  boost::filesystem::path tempDir;  // the child's temporary directory, when given
  // How long RunChild waits for the end.
  int timeoutMs = 60000;
  // Standard output and error go to the null device instead of being
  // collected (for a child that writes much and is never read).
  bool discardOutput = false;
  // Standard error goes to the test's own, where a failing helper's
  // complaint shows up in the test output, instead of being collected.
  bool forwardErrors = false;
  // Runs on the process object before the start, for what the options do
  // not cover (a child process modifier, for instance).
  std::function<void(QProcess&)> beforeStart;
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

// One child process, started at construction. A child still running at
// destruction is killed and reaped, so that no test leaves one behind.
class ChildProcess {
 public:
  ChildProcess(const boost::filesystem::path& program, const ChildOptions& options)
      : discardOutput_(options.discardOutput), forwardErrors_(options.forwardErrors) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& name : options.unsetEnv) env.remove(QString::fromStdString(name));
    if (!options.tempDir.empty()) SetTempDir(env, QString::fromStdString(options.tempDir.string()));
    for (const auto& [name, value] : options.setEnv)
      env.insert(QString::fromStdString(name), QString::fromStdString(value));
    process_.setProcessEnvironment(env);
    if (!options.workDir.empty())
      process_.setWorkingDirectory(QString::fromStdString(options.workDir.string()));
    if (options.forwardErrors) process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (options.discardOutput) {
      process_.setStandardOutputFile(QProcess::nullDevice());
      process_.setStandardErrorFile(QProcess::nullDevice());
    }
    if (options.beforeStart) options.beforeStart(process_);
    QStringList args;
    for (const auto& a : options.arguments) args << QString::fromStdString(a);
    process_.start(QString::fromStdString(program.string()), args);
    // Generous: under Wine on a loaded machine a start can take seconds.
    started_ = process_.waitForStarted(60000);
    if (!started_) return;
    if (!options.input.empty()) {
      process_.write(options.input.data(), static_cast<qint64>(options.input.size()));
      process_.waitForBytesWritten(10000);
    }
    if (options.closeInput) process_.closeWriteChannel();
  }
  ~ChildProcess() {
    if (Running()) Kill();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return started_; }
  // The child's process number (0 when it did not start).
  qint64 Pid() const { return process_.processId(); }
  // True while the child runs; looks for its end without waiting.
  bool Running() {
    if (process_.state() == QProcess::NotRunning) return false;
    return !process_.waitForFinished(0);
  }

  // The next line of standard output without its line end, waiting up to
  // `timeoutMs` for it; "" when none came.
  std::string ReadLine(int timeoutMs = 10000) {
    while (!process_.canReadLine()) {
      if (!process_.waitForReadyRead(timeoutMs)) return "";
    }
    return process_.readLine().trimmed().toStdString();
  }

  // Writes `command` and a line end to the child's standard input and
  // returns its answer line (ReadLine), for a helper that takes commands.
  std::string Ask(const std::string& command, int timeoutMs = 10000) {
    const std::string line = command + "\n";
    process_.write(line.data(), static_cast<qint64>(line.size()));
    process_.waitForBytesWritten(timeoutMs);
    return ReadLine(timeoutMs);
  }

  // Closes the child's standard input: it reads the end of its input.
  void CloseInput() { process_.closeWriteChannel(); }

  // Ends the child at once, without letting it clean up (SIGKILL), and
  // reaps it.
  void Kill() {
    process_.kill();
    process_.waitForFinished(10000);
  }

  // Waits up to `timeoutMs` for the end (killing the child when it runs
  // longer) and returns what it did.
  ChildResult Finish(int timeoutMs) {
    ChildResult result;
    result.started = started_;
    if (!started_) return result;
    // waitForFinished() is false for a child that has already ended.
    if (Running() && !process_.waitForFinished(timeoutMs)) {
      result.timedOut = true;
      Kill();
    }
    result.crashed = process_.exitStatus() == QProcess::CrashExit;
    result.exitCode = process_.exitCode();
    // A program's text output ends its lines with CR LF on Windows.
    if (!discardOutput_)
      result.out = process_.readAllStandardOutput().replace("\r\n", "\n").toStdString();
    if (!discardOutput_ && !forwardErrors_)
      result.err = process_.readAllStandardError().replace("\r\n", "\n").toStdString();
    return result;
  }

 private:
  QProcess process_;
  bool started_ = false;
  bool discardOutput_ = false;
  bool forwardErrors_ = false;
};

// Runs `program` to its end (at most `options.timeoutMs`) and returns what
// it did.
inline ChildResult RunChild(const boost::filesystem::path& program, const ChildOptions& options) {
  ChildProcess child(program, options);
  return child.Finish(options.timeoutMs);
}

}  // namespace TestSupport
