// The fixture of the watchdog's end-to-end tests, with real processes: an
// installation with the real watchdog and a copy of the test program as its
// launcher, in a folder whose name has a blank and letters outside ASCII, as
// many players' do. The test program's helper roles (run_sequence_main.cpp)
// play the launcher, a lock holder or a file holder.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QOperatingSystemVersion>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/EnvironmentInfo.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/GlobalLock.h"
#include "MainLogic/Core/Process/StagingLock.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/DetachedProcess.h"
#include "MainLogic/Platform/Executable.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/NamedMutex.h"
#include "MainLogic/Platform/TransientFileError.h"
#include "support/ChildProcess.h"
#include "support/ChildSignals.h"
#include "support/FaultShim.h"
#include "support/Files.h"
#include "support/LockIdentifier.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TreeSnapshot.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"

namespace RunSequenceTests {

namespace fs = boost::filesystem;
using TestSupport::IsCriticalExit;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

// Copies the program `from` to `to`, executable, byte by byte: the file
// system's own copy may refuse to cross into another one (a small tmpfs).
inline void CopyProgram(const fs::path& from, const fs::path& to) {
  TestSupport::WriteFile(to, ReadFile(from));
  fs::permissions(to, fs::owner_all);
}

// The line of a run that finds the update applied by an earlier one.
inline const std::string kAppliedBefore =
    " m: The update was applied by an earlier run; only its clean-up is left\n";

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watchdog's log goes to ../logs beside the program, and its lock
    // file into the temporary directory: both stay inside this test's dir.
    // Copies, not links: a link is not made everywhere (Wine), and the
    // program directory is where the copy lies.
    fs::create_directories(watchdogDir());
    CopyProgram(WATCHDOG_EXE, watchdog());
    fs::create_directories(tmp());
    // The lock's files lie in the user's runtime directory: one of this
    // test's own, closed to others as a runtime directory is.
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::owner_all);
    fs::create_directories(install());
    CopyProgram(TestSupport::SelfProgram(), originalLauncher());
    PlaceLauncher();
  }

  fs::path install() const { return dir_.path() / folderName_; }
  fs::path watchdogDir() const { return install() / "watchdog"; }
  fs::path watchdog() const { return watchdogDir() / Platform::ExecutableFileName("watchdog"); }
  fs::path logs() const { return install() / "logs"; }
  fs::path staging() const { return install() / "update_tmp"; }
  fs::path launcher() const { return install() / Platform::ExecutableFileName("launcher"); }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }
  fs::path originalLauncher() const {
    return dir_.path() / Platform::ExecutableFileName("launcher-original");
  }

  // The options of a process of this test that takes the lock: the test's
  // runtime directory and `temp` as its temporary directory.
  TestSupport::ChildOptions LockTakerOptions(const fs::path& temp) const {
    TestSupport::ChildOptions options;
    options.tempDir = temp;
    options.setEnv = {{"XDG_RUNTIME_DIR", runtime().string()}};
    options.unsetEnv = {"TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS"};
    return options;
  }

  // Empties the installation beside the watchdog (no earlier log, no
  // restart record) and puts a fresh launcher there.
  void ResetInstallation() {
    for (const auto& entry : fs::directory_iterator(install())) {
      if (entry.path() != watchdogDir()) RemoveOnceFree(entry.path());
    }
    PlaceLauncher();
  }

  // Removes `path` (a file, or a folder with all it holds), trying again
  // for up to 20 seconds: a launcher that the last run started may still be
  // ending, and on Windows its executable, and the log it inherited, can't
  // be removed until it has, although it no longer counts as running.
  static void RemoveOnceFree(const fs::path& path) {
    for (int attempt = 0;; ++attempt) {
      try {
        fs::remove_all(path);
        return;
      } catch (const fs::filesystem_error&) {
        if (attempt == 200) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // Puts the launcher into the installation: a link to this test's copy of
  // the program where the file system makes one, so that a test that resets
  // its installation sixty times does not write sixty copies for every sync
  // to wait for. Nothing writes to a launcher: an update replaces it with a
  // new file, and the copy behind the link stays as it was.
  void PlaceLauncher() const {
    boost::system::error_code error;
    fs::create_hard_link(originalLauncher(), launcher(), error);
    if (error) CopyProgram(originalLauncher(), launcher());
  }

  void StageUpdate() {
    WriteFile(install() / "data" / "a.txt", "old a");
    WriteFile(install() / "obsolete.txt", "old");
    WriteFile(staging() / "data" / "a.txt", "new a");
    WriteFile(staging() / "new folder" / "b.txt", "new b");
    PatchSystem::FinalizePatchData record;
    record.targetDirName = record.finalizeTo = install().string();
    record.forDelete = {"obsolete.txt"};
    record.versions.entries.push_back({"client", 2});
    LauncherKit::StagePatchRecord(staging(), record);
  }

  PatchSystem::WatchDogInfo Info(std::list<std::string> arguments) const {
    PatchSystem::WatchDogInfo info;
    info.sWatchDogDir = staging().string();
    info.parentProcess.execPath = launcher().string();
    info.parentProcess.workDir = dir_.path().string();
    info.parentProcess.arguments = std::move(arguments);
    return info;
  }

  // The options of a watchdog run with `input` on its standard input.
  TestSupport::ChildOptions WatchdogOptions(
      const std::string& input, const std::map<std::string, std::string>& setEnv = {}) const {
    TestSupport::ChildOptions options = LockTakerOptions(tmp());
    options.input = input;
    for (const auto& [name, value] : setEnv) options.setEnv[name] = value;
    options.unsetEnv.push_back(RunResult::kRestartOnFailureVariable);
    options.unsetEnv.push_back(RunResult::kLauncherPidVariable);
    return options;
  }

  TestSupport::ChildResult RunWatchdog(const std::string& input,
                                       const std::map<std::string, std::string>& setEnv = {}) {
    return TestSupport::RunChild(watchdog(), WatchdogOptions(input, setEnv));
  }

  // As the kit and watchdog-handover ask: the launcher comes back after a
  // failure too.
  TestSupport::ChildResult RunWatchdogAskingForRestart(const std::string& input,
                                                       const std::string& launcherPid = "") {
    std::map<std::string, std::string> env = {{RunResult::kRestartOnFailureVariable, "1"}};
    if (!launcherPid.empty()) env[RunResult::kLauncherPidVariable] = launcherPid;
    return RunWatchdog(input, env);
  }

  fs::path resultFile() const { return install() / "update_tmp.watchdog-result"; }
  fs::path starts() const { return install() / "starts.txt"; }

  RunResult::Result TheResult() const {
    const std::optional<RunResult::Result> result = RunResult::Read(resultFile());
    EXPECT_TRUE(result) << TestSupport::ReadTextFile(resultFile());
    return result.value_or(RunResult::Result());
  }

  // The lines of starts.txt once it has `count` of them and no program of
  // this test's installation runs any more (waiting up to a minute for
  // each), for a test whose watchdogs have ended and whose launcher starts
  // no watchdog at this point. A watchdog that has ended has started every
  // launcher it was going to (a detached start returns once the program
  // runs), so once no launcher runs either, no further start can come.
  std::vector<std::string> StartsOnceAllHaveEnded(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (StartLines().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // In the order in which one starts the other.
    for (const fs::path& program : {watchdog(), launcher()}) {
      while (ProgramRuns(program) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return StartLines();
  }

  // The lines of starts.txt as soon as it has `count` of them (or after a
  // minute), for a test that knows no further start can come.
  std::vector<std::string> StartsWhenThereAre(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::vector<std::string> all = StartLines();
      if (all.size() >= count || std::chrono::steady_clock::now() >= deadline) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<std::string> StartLines() const {
    std::vector<std::string> all;
    std::istringstream text(TestSupport::ReadTextFile(starts()));
    for (std::string line; std::getline(text, line);) all.push_back(line);
    return all;
  }

  // Whether a process runs the program `file`: Linux names it as the image
  // of a process, and every system refuses to open a running image for
  // writing ("text file busy", a sharing violation).
  static bool ProgramRuns(const fs::path& file) {
    return Platform::IsImageOfRunningProcess(file.c_str()) ||
           Platform::OpenForAppend(file.c_str()) == nullptr;
  }

  std::string StartLine(RunResult::Outcome outcome) const {
    return std::string("outcome=") + RunResult::OutcomeName(outcome) +
           " result=" + resultFile().string();
  }

  // A result's reason is for a player: one line, no throw location.
  static void ExpectPlainReason(const std::string& reason) {
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    for (const char* internal :
         {"Throw in function", "Dynamic exception type", ".cpp", "::", "[", "dump:"})
      EXPECT_EQ(reason.find(internal), std::string::npos) << internal << " in: " << reason;
  }

  // The log's Critical line, which must be the result's reason, and the
  // Debug line just before it, which holds the diagnostic text.
  static void ExpectCriticalLine(const std::string& log, const std::string& reason) {
    const std::string critical = " C: " + reason + "\n";
    const size_t at = log.find(critical);
    ASSERT_NE(at, std::string::npos) << critical << "\nnot in:\n" << log;
    const size_t debug = log.rfind(" d: ", at);
    ASSERT_NE(debug, std::string::npos) << log;
    EXPECT_EQ(log.find(" m: ", debug), std::string::npos) << "not just before: " << log;
    EXPECT_NE(log.find("Dynamic exception type: ", debug), std::string::npos) << log;
  }

  std::string TheLog() const {
    std::string all;
    if (!fs::exists(logs())) return all;
    for (const auto& entry : fs::directory_iterator(logs())) {
      EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                   std::regex(R"(\d{8}T\d{6}(-\d+)?_watchdog\.txt)")));
      all += TestSupport::ReadTextFile(entry.path());
    }
    return all;
  }

  TestSupport::TempDir dir_;
  // The folder of the installation, inside the test's directory.
  std::string folderName_ = "Grüße Spiel";
};

}  // namespace RunSequenceTests
