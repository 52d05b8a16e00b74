// What the tests that run a copy of the real watchdog many times share (the
// crash-safety rounds and the fault-injection walks): one run, to its end or
// to the moment the test kills it; the fault library's stop before a chosen
// file operation and its trace of them (FaultShim_posix.cpp); and the
// difference of two snapshots of an installation, for a failure message.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/WatchdogCopy.h"

namespace TestSupport {

// How one run of a watchdog copy ended.
struct WatchdogRunEnd {
  int exitCode = -1;
  // It was still running when the test killed it.
  bool killed = false;
  // Everything it logged.
  std::string log;
};

// Whether a process that was sent the kill ended by it. POSIX reports the
// signal (a crash exit to QProcess). On Windows the killed process ends with
// the exit code that QProcess gives TerminateProcess (0xF291), which QProcess
// also reports as a crash; Wine keeps only its low byte, which QProcess then
// reports as a normal exit with a code that the watchdog itself never ends
// with (it ends with 0 or -42).
inline bool EndedByKill(const ChildResult& end, bool killSent) {
  if (end.crashed) return true;
  return killSent && end.exitCode != 0 && !IsCriticalExit(end.exitCode);
}

// Runs `copy` with `options` (its old logs cleared first, so that the log is
// this run's). `untilKill`, when given, is called once the watchdog has
// started and returns when it is time to kill it: the watchdog is killed
// there unless it has ended already. A kill is ChildProcess::Kill (SIGKILL
// on POSIX, TerminateProcess on Windows), so the watchdog gets no chance to
// clean up or to flush. Throws std::runtime_error when the watchdog does not
// start, or does not end within two minutes.
inline WatchdogRunEnd RunWatchdogCopy(
    const WatchdogCopy& copy, const ChildOptions& options,
    const std::function<void(ChildProcess&)>& untilKill = nullptr) {
  copy.ClearLogs();
  ChildProcess watchdog(copy.program(), options);
  if (!watchdog.Started()) throw std::runtime_error("the watchdog did not start");
  bool killSent = false;
  if (untilKill) {
    untilKill(watchdog);
    if (watchdog.Running()) {
      watchdog.Kill();
      killSent = true;
    }
  }
  const ChildResult end = watchdog.Finish(120000);
  if (end.timedOut) throw std::runtime_error("the watchdog did not end within two minutes");
  WatchdogRunEnd result;
  result.exitCode = end.exitCode;
  result.killed = EndedByKill(end, killSent);
  result.log = copy.Log();
  return result;
}

// Makes the fault library stop the watchdog just before its `at`-th file
// operation (counted over every kind on a path, that is all but write and
// sync, from 1); it creates `stopped` when it has stopped there.
inline void StopBeforeOperation(ChildOptions& options, long at,
                                const boost::filesystem::path& stopped) {
  boost::filesystem::remove(stopped);
  options.setEnv["FAULT_STOP_AT"] = std::to_string(at);
  options.setEnv["FAULT_STOPPED"] = stopped.string();
}

// Waits until the fault library has stopped `watchdog` (`stopped` exists) or
// the watchdog has ended; true when it stopped.
inline bool WaitUntilStopped(ChildProcess& watchdog, const boost::filesystem::path& stopped) {
  while (!boost::filesystem::exists(stopped) && watchdog.Running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return boost::filesystem::exists(stopped);
}

// One file operation of a traced run (FAULT_TRACE names the trace file).
struct TracedOperation {
  long number = 0;
  std::string kind;
  std::string path;
};

// The operations of the trace `file`, in their order: one a line, "number
// kind path".
inline std::vector<TracedOperation> ReadOperationTrace(const boost::filesystem::path& file) {
  std::vector<TracedOperation> operations;
  std::istringstream lines(ReadTextFile(file));
  TracedOperation operation;
  while (lines >> operation.number >> operation.kind &&
         std::getline(lines >> std::ws, operation.path)) {
    operations.push_back(operation);
  }
  return operations;
}

// The first `limit` differences of two snapshots (relative path -> what is
// there), one a line: missing, different (with both sizes) or unexpected.
inline std::string SnapshotDifferences(const std::map<std::string, std::string>& expected,
                                       const std::map<std::string, std::string>& actual,
                                       int limit = 10) {
  std::ostringstream text;
  int shown = 0;
  for (const auto& [path, entry] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      text << "  missing: " << path << '\n';
    } else if (found->second != entry) {
      text << "  different: " << path << " (" << found->second.size() << " bytes instead of "
           << entry.size() << ")\n";
    } else {
      continue;
    }
    if (++shown == limit) return text.str() + "  ...\n";
  }
  for (const auto& [path, entry] : actual) {
    if (expected.count(path) != 0) continue;
    text << "  unexpected: " << path << '\n';
    if (++shown == limit) return text.str() + "  ...\n";
  }
  return text.str();
}

}  // namespace TestSupport
