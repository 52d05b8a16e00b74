// A copy of the built watchdog in a test directory of its own, for the tests
// that run the real program many times and judge it by its log: the crash
// safety rounds and the fault injection runs.
//
//   <root>/bin/watchdog   the copy; its log goes to ../logs beside it, so
//                         into <root>/logs (a copy, not a link: links are
//                         not made everywhere, and Wine makes none)
//   <root>/tmp            its temporary directory
#pragma once

#include <string>

#include <boost/filesystem.hpp>

#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/Files.h"

namespace TestSupport {

class WatchdogCopy {
 public:
  // Copies the watchdog built in `builtDir` below `root`.
  WatchdogCopy(const boost::filesystem::path& builtDir, const boost::filesystem::path& root)
      : root_(root) {
    boost::filesystem::create_directories(root_ / "bin");
    boost::filesystem::copy_file(builtDir / Platform::ExecutableFileName("watchdog"), program());
    boost::filesystem::create_directories(tmp());
  }

  boost::filesystem::path program() const {
    return root_ / "bin" / Platform::ExecutableFileName("watchdog");
  }
  boost::filesystem::path logs() const { return root_ / "logs"; }
  boost::filesystem::path tmp() const { return root_ / "tmp"; }

  // The options of one run with `document` on standard input: the test's
  // own temporary directory (the lock's files lie in the runtime directory
  // that the test program has of its own), the log threshold of a user's
  // run (the logging variables unset), and the console lines, which nobody
  // reads, discarded.
  ChildOptions RunOptions(const std::string& document) const {
    ChildOptions options;
    options.unsetEnv = {"TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS"};
    options.tempDir = tmp();
    options.discardOutput = true;
    options.input = document;
    return options;
  }

  // Each run starts a new log file, but two runs within one second share
  // one: the old logs go before a run, so that its log is its own.
  void ClearLogs() const {
    if (!boost::filesystem::exists(logs())) return;
    for (boost::filesystem::directory_iterator it(logs()), end; it != end; ++it)
      boost::filesystem::remove(it->path());
  }

  // Everything the watchdog logged since the last ClearLogs.
  std::string Log() const {
    std::string text;
    if (!boost::filesystem::exists(logs())) return text;
    for (boost::filesystem::directory_iterator it(logs()), end; it != end; ++it)
      text += ReadTextFile(it->path());
    return text;
  }

 private:
  boost::filesystem::path root_;
};

}  // namespace TestSupport
