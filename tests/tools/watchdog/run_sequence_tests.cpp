// The watchdog executable end to end, with real processes: the launcher that
// holds its executable, the hand-over on standard input, the lock, the
// finalize and the restart. The installation lies in a folder whose name has
// a blank and letters outside ASCII, as many players' do; some tests use
// letters that no ANSI code page holds together, and the hand-over command.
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

#include "MainLogic/Core/EnvironmentInfo.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/GlobalLock.h"
#include "MainLogic/Core/Process/StagingLock.h"
#include "MainLogic/Misc/Conversions.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/DetachedProcess.h"
#include "MainLogic/Platform/Executable.h"
#include "MainLogic/Platform/NamedMutex.h"
#include "MainLogic/Platform/TransientFileError.h"
#include "support/ChildProcess.h"
#include "support/ChildSignals.h"
#include "support/FaultShim.h"
#include "support/Files.h"
#include "support/LockIdentifier.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

fs::path g_self;

// Helper modes of this binary when it plays the launcher:
//   --as-launcher hold <ms>      runs for <ms> milliseconds, then exits
//   --as-launcher record ...     writes its arguments and working directory
//                                to restarted.txt beside its executable, and
//                                adds a line to starts.txt there with the
//                                outcome and result file in its environment
//   --as-launcher naive          adds its line to starts.txt and hands the
//                                update in update_tmp beside it over to the
//                                watchdog in watchdog/ at every start, as the
//                                kit's caller that reads no result would
//   --as-launcher again          adds its line to starts.txt and, at its
//                                first start, hands the update in update_tmp
//                                beside it over again at once, as a launcher
//                                with a second update would
//   --as-lock-holder <ms>        takes the watchdog's lock and keeps it
//   --as-watchdog-holder <staging>
//                                takes the watchdog's lock as a watchdog
//                                applying <staging> does, says "locked" and
//                                keeps it until its input ends
//   --as-staging-holder <staging>
//                                locks the staging directory <staging>, says
//                                "locked" and keeps it until its input ends
//   --as-runner <program> ...    runs <program> with the other arguments and
//                                ends with its exit code, as a launcher that
//                                runs the hand-over command and then exits
//   --as-file-holder <file> <ready> <let-go>
//                                keeps <file> open for reading (as a virus
//                                scanner would), creates <ready> once it is
//                                open, and lets go once <let-go> exists (or
//                                after a minute)
int RunHelper(int argc, char** argv) {
  const std::string role = argv[1];
  if (role == "--as-launcher" && argc >= 4 && std::string(argv[2]) == "hold") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    return 0;
  }
  // The application object's arguments and paths are Unicode everywhere; a
  // narrow argv is in the ANSI code page on Windows.
  if (role == "--as-launcher") {
    QCoreApplication app(argc, argv);
    // With the system's separators, as a launcher names the staging
    // directory that it hands over (the framework writes "/" everywhere).
    const fs::path here(
        FromQString(QDir::toNativeSeparators(QCoreApplication::applicationDirPath())));
    {
      std::ofstream starts = FileStreams::OpenForWriting(here / "starts.txt", std::ios::app);
      starts << "outcome=" << qEnvironmentVariable(RunResult::kOutcomeVariable).toStdString()
             << " result=" << FromQString(qEnvironmentVariable(RunResult::kResultFileVariable))
             << '\n';
    }
    const bool again = argc >= 3 && std::string(argv[2]) == "again";
    const std::string startsSoFar = TestSupport::ReadTextFile(here / "starts.txt");
    if (again && std::count(startsSoFar.begin(), startsSoFar.end(), '\n') == 1) {
      // Without the kit, which would find the record gone or going: the
      // document goes to the watchdog whatever the watchdog at work has left.
      PatchSystem::WatchDogInfo info;
      info.sWatchDogDir = (here / "update_tmp").string();
      info.parentProcess.execPath = FromQString(QCoreApplication::applicationFilePath());
      info.parentProcess.workDir = fs::current_path().string();
      info.parentProcess.arguments = {"--as-launcher", "again"};
      qputenv(RunResult::kRestartOnFailureVariable, "1");
      qputenv(RunResult::kLauncherPidVariable,
              QByteArray::number(QCoreApplication::applicationPid()));
      const fs::path watchdog = here / "watchdog" / Platform::ExecutableFileName("watchdog");
      return Platform::StartDetachedWithInput({watchdog.string()}, std::string(),
                                              LauncherKit::WatchDogInfoDocument(info))
                 ? 0
                 : 5;
    }
    if (again) return 0;
    if (argc >= 3 && std::string(argv[2]) == "naive") {
      PatchSystem::WatchDogInfo info;
      info.sWatchDogDir = (here / "update_tmp").string();
      LauncherKit::HandOverOptions options;
      options.retryRefused = true;
      LauncherKit::HandOverToWatchdog(here / "watchdog" / Platform::ExecutableFileName("watchdog"),
                                      info, options);
      return 0;
    }
    std::ostringstream record;
    for (const QString& argument : QCoreApplication::arguments().mid(1))
      record << '[' << FromQString(argument) << "]\n";
    record << "cwd=" << fs::current_path().string() << '\n';
    TestSupport::WriteFileAtomically(
        fs::path(FromQString(QCoreApplication::applicationDirPath())) / "restarted.txt",
        record.str());
    return 0;
  }
  if (role == "--as-file-holder" && argc == 5) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    std::ifstream held =
        FileStreams::OpenForReading(fs::path(FromQString(arguments[2])), std::ios::binary);
    if (!held) return 4;
    TestSupport::WriteFile(fs::path(FromQString(arguments[3])), "");
    TestSupport::WaitForFile(fs::path(FromQString(arguments[4])), std::chrono::seconds(60));
    return 0;
  }
  if (role == "--as-runner" && argc >= 3) {
    QCoreApplication app(argc, argv);
    TestSupport::ChildOptions options;
    const QStringList arguments = QCoreApplication::arguments();
    for (const QString& argument : arguments.mid(3))
      options.arguments.push_back(FromQString(argument));
    const auto ran = TestSupport::RunChild(fs::path(FromQString(arguments[2])), options);
    std::cout << ran.out;
    std::cerr << ran.err;
    return ran.exitCode;
  }
  if ((role == "--as-watchdog-holder" || role == "--as-staging-holder") && argc == 3) {
    QCoreApplication app(argc, argv);
    const std::string staging = FromQString(QCoreApplication::arguments()[2]);
    const auto now = std::chrono::steady_clock::now();
    std::optional<Process::StagingLock> stagingLock;
    if (role == "--as-watchdog-holder") {
      if (!AcquireWatchdogGlobalLock(staging, now).acquired) return 3;
    } else {
      stagingLock = Process::StagingLock::Acquire(fs::path(staging), now);
      if (stagingLock->GetState() != Process::StagingLock::State::Held) return 3;
    }
    std::cout << "locked" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (role == "--as-lock-holder") {
    QCoreApplication app(argc, argv);
    if (!AcquireGlobalLock()) return 3;
    std::cout << "locked" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  return 99;
}

using TestSupport::IsCriticalExit;

// Copies the program `from` to `to`, executable, byte by byte: the file
// system's own copy may refuse to cross into another one (a small tmpfs).
void CopyProgram(const fs::path& from, const fs::path& to) {
  TestSupport::WriteFile(to, ReadFile(from));
  fs::permissions(to, fs::owner_all);
}

// The line of a run that finds the update applied by an earlier one.
const std::string kAppliedBefore =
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
    CopyProgram(g_self, launcher());
    fs::permissions(launcher(), fs::owner_all);
  }

  fs::path install() const { return dir_.path() / folderName_; }
  fs::path watchdogDir() const { return install() / "watchdog"; }
  fs::path watchdog() const { return watchdogDir() / Platform::ExecutableFileName("watchdog"); }
  fs::path logs() const { return install() / "logs"; }
  fs::path staging() const { return install() / "update_tmp"; }
  fs::path launcher() const { return install() / Platform::ExecutableFileName("launcher"); }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }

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
    // A launcher restarted by the last run may still be ending: on Windows
    // its executable, and the log it inherited, can't be removed until it
    // has.
    for (int attempt = 0;; ++attempt) {
      try {
        for (const auto& entry : fs::directory_iterator(install())) {
          if (entry.path() != watchdogDir()) fs::remove_all(entry.path());
        }
        break;
      } catch (const fs::filesystem_error&) {
        if (attempt == 200) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    CopyProgram(g_self, launcher());
    fs::permissions(launcher(), fs::owner_all);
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

  // The lines of starts.txt once it has `count` of them (or after 20
  // seconds), and then after a pause that a further start would show in.
  std::vector<std::string> StartsOnceThereAre(std::size_t count) const {
    const auto lines = [this] {
      std::vector<std::string> all;
      std::istringstream text(TestSupport::ReadTextFile(starts()));
      for (std::string line; std::getline(text, line);) all.push_back(line);
      return all;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return lines();
  }

  // The lines of starts.txt as soon as it has `count` of them (or after 20
  // seconds), for a test that knows no further start can come.
  std::vector<std::string> StartsWhenThereAre(std::size_t count) const {
    std::vector<std::string> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      all.clear();
      std::istringstream text(TestSupport::ReadTextFile(starts()));
      for (std::string line; std::getline(text, line);) all.push_back(line);
      if (all.size() >= count || std::chrono::steady_clock::now() >= deadline) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

// Players name their folders in every script. Greek and Chinese letters
// together fit no ANSI code page (Wine's default, 1252, holds "Grüße"): on
// Windows they reach the programs only through the UTF-16 forms of paths,
// arguments and the environment.
class AnyLettersTest : public RunSequenceTest {
 protected:
  AnyLettersTest() { folderName_ = "Ελληνικά 漢字 dir"; }

  fs::path workDir() const { return install() / "Φάκελος 作業"; }

  // What the launcher recorded when it was started again.
  std::string Restarted(const std::vector<std::string>& arguments) const {
    std::string record;
    for (const std::string& argument : arguments) record += "[" + argument + "]\n";
    return record + "cwd=" + workDir().string() + "\n";
  }

  void ExpectUpdated() {
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
    EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
    EXPECT_FALSE(fs::exists(staging()));
    const std::string log = TheLog();
    EXPECT_NE(log.find(" d: " + (watchdogDir() / "../logs").string() + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" m: FINALIZE IS DONE!\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" m: Exit watchdog\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(" C: "), std::string::npos) << log;
  }
};

TEST_F(RunSequenceTest, EmptyInputEndsWithCriticalLineAndNothingStarted) {
  StageUpdate();
  const auto result = RunWatchdog("");
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\(main\) [0-9:.]{12} C: .*\n)"))) << log;
  EXPECT_NE(log.find("unrecognized XML syntax"), std::string::npos) << log;
  ExpectCriticalLine(log,
                     "The watchdog info on standard input does not read at line 1, column 1, "
                     "before the root element: unrecognized XML syntax");
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

TEST_F(RunSequenceTest, EmptyExecPathIsAFailedCheckBeforeAnyWait) {
  StageUpdate();
  PatchSystem::WatchDogInfo info = Info({});
  info.parentProcess.execPath.clear();
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(info));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  EXPECT_NE(log.find(" C: Unspecified error. Please show it to programmers!. ASSERT: "
                     "!wdi.parentProcess.execPath.empty() ["),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Start waiting"), std::string::npos);
  EXPECT_TRUE(fs::exists(staging()));
}

TEST_F(RunSequenceTest, MissingLauncherExecutableFails) {
  StageUpdate();
  fs::remove(launcher());
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({})));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_NE(
      TheLog().find("std::exception::what: File \"" + launcher().string() + "\" doesn't exist"),
      std::string::npos)
      << TheLog();
  EXPECT_TRUE(fs::exists(staging()));
  const RunResult::Result failed = TheResult();
  EXPECT_EQ(failed.reasonCode, "launcher-missing");
  EXPECT_EQ(failed.path, launcher().string());
  ExpectCriticalLine(TheLog(), failed.reason);
}

// A document that does not read is told with the place where reading
// stopped, in the Critical line itself; the diagnostic text is the Debug
// line before it.
TEST_F(RunSequenceTest, ABrokenDocumentNamesTheElementLineAndColumn) {
  StageUpdate();
  std::string document = LauncherKit::WatchDogInfoDocument(Info({}));
  const std::string workDir = "<workDir>" + dir_.path().string() + "</workDir>";
  const size_t at = document.find(workDir);
  ASSERT_NE(at, std::string::npos) << document;
  document.replace(at + workDir.size() - 10, 10, "</workdir>");
  const size_t lineStart = document.rfind('\n', at) + 1;
  const size_t line =
      static_cast<size_t>(std::count(document.begin(), document.begin() + at, '\n')) + 1;
  // The characters before the wrong end tag's end, the end tag included.
  const std::string before = document.substr(lineStart, at + workDir.size() - lineStart);
  const size_t column =
      static_cast<size_t>(
          std::count_if(before.begin(), before.end(), [](char c) { return (c & 0xC0) != 0x80; })) +
      1;
  const auto result = RunWatchdog(document);
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  ExpectCriticalLine(TheLog(),
                     "The watchdog info on standard input does not read at line " +
                         std::to_string(line) + ", column " + std::to_string(column) +
                         ", in the element workDir: XML start/end tag mismatch - workDir");
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

TEST_F(RunSequenceTest, WaitsForRunningLauncherThenUpdatesAndRestartsIt) {
  StageUpdate();
  // The launcher runs from its executable for a while after the hand-over.
  TestSupport::ChildOptions holdOptions;
  holdOptions.arguments = {"--as-launcher", "hold", "1300"};
  TestSupport::ChildProcess running(launcher(), holdOptions);
  ASSERT_TRUE(running.Started());

  const std::list<std::string> arguments = {"--as-launcher", "record", "two words", "Grüße", ""};
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info(arguments)));
  running.Finish(30000);
  EXPECT_EQ(result.exitCode, 0) << result.err;

  ASSERT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)))
      << TheLog();
  EXPECT_EQ(
      ReadFile(install() / "restarted.txt"),
      "[--as-launcher]\n[record]\n[two words]\n[Grüße]\n[]\ncwd=" + dir_.path().string() + "\n");
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
  EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
  EXPECT_FALSE(fs::exists(staging()));

  // The lines of a successful run, in order; the wait took passes.
  const std::string log = TheLog();
  const std::vector<std::string> inOrder = {
      " d: Environment info:\n\tTime: ",
      // The program directory joined with "../logs" as it is written.
      " d: " + (watchdogDir() / "../logs").string() + "\n",
      " d: Read watchdog info\n",
      " d: <?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n",
      " m: Start waiting for processes to finish: { \"" + launcher().string() + "\" }\n",
      " m: There is no processes { \"" + launcher().string() + "\" } in memory\n",
      " d: Global lock " + std::string(TestSupport::kWatchdogLockIdentifier) +
          " acquired successfully\n",
      " m: Finalize selfupdate files\n",
      // The launcher starts as soon as the update is in place; the update
      // is then made durable and its record removed.
      " m: Start parent process\n",
      " m: Process { '" + launcher().string() + "' WorkDir: '" + dir_.path().string() +
          "' Arguments: { --as-launcher | record | two words | Grüße |  } } started\n",
      " m: \t All is OK - cleanup patch tmp dir.\n",
      " m: FINALIZE IS DONE!\n",
      " m: Remove tmp dir\n",
      " m: Exit watchdog\n",
  };
  size_t at = 0;
  for (const auto& piece : inOrder) {
    const size_t found = log.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << log;
    at = found + piece.size();
  }
  EXPECT_EQ(log.find(" C: "), std::string::npos) << log;
  EXPECT_EQ(result.err, log);  // the console channel carries the same lines

  // The result beside the staging directory, which is gone; the launcher
  // finds the outcome and the result in its environment.
  const RunResult::Result done = TheResult();
  EXPECT_EQ(done.outcome, RunResult::Outcome::Applied);
  EXPECT_EQ(done.reason, "");
  EXPECT_EQ(done.reasonCode, "");
  EXPECT_EQ(done.path, "");
  EXPECT_EQ(done.restart, RunResult::Restart::Yes);
  EXPECT_EQ(done.attempt, 1);
  EXPECT_EQ(done.failuresInARow, 0);
  EXPECT_EQ(done.stagingDir, staging().string());
  EXPECT_TRUE(fs::equivalent(fs::directory_iterator(logs())->path(), done.logFile)) << done.logFile;
  EXPECT_TRUE(std::regex_match(done.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << done.time;
  EXPECT_FALSE(done.version.empty());
  EXPECT_FALSE(done.interrupted);
  EXPECT_EQ(StartsOnceThereAre(1),
            std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
}

// The report names the system the watchdog runs on, as the system itself
// knows it: a Windows program without a manifest that names the newer
// versions is told Windows 8, build 9200, from Windows 8.1 on.
TEST_F(RunSequenceTest, TheReportNamesTheSystemItRunsOn) {
  const auto result = RunWatchdog("");
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  const std::string label = "\n\tSystem Info: ";
  const std::size_t at = log.find(label);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t start = at + label.size();
  const std::string line = log.substr(start, log.find('\n', start) - start);
  const QOperatingSystemVersion system = QOperatingSystemVersion::current();
  if (system.type() != QOperatingSystemVersion::Windows) {
    EXPECT_EQ(line, GetSystemDescription());
    return;
  }
  // The framework asks the kernel, which tells the truth to every program.
  EXPECT_NE(line.find(" (build " + std::to_string(system.microVersion()) + ")"), std::string::npos)
      << line;
  if (system.majorVersion() == 10) {
    EXPECT_TRUE(line.rfind("Microsoft Windows 10 ", 0) == 0 ||
                line.rfind("Microsoft Windows 11 ", 0) == 0 ||
                line.rfind("Microsoft Windows Server ", 0) == 0)
        << line;
  }
}

TEST_F(RunSequenceTest, AReaderOfItsOutputThatGoesAwayDoesNotStopTheJob) {
  // The watchdog inherits its streams from a launcher that exits at once; a
  // pipe whose reader went with it must not end the run half-way (POSIX:
  // the broken-pipe signal, with its default action here; Windows: writes
  // that fail with "the pipe is being closed").
  StageUpdate();
  QProcess reader;  // takes the watchdog's output and exits without reading
  QProcess watchdog;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  TestSupport::SetTempDir(env, QString::fromStdString(tmp().string()));
  watchdog.setProcessEnvironment(env);
  watchdog.setProcessChannelMode(QProcess::MergedChannels);
  watchdog.setStandardOutputProcess(&reader);
  TestSupport::StartWithDefaultSignalActions(watchdog);
  watchdog.start(QString::fromStdString(this->watchdog().string()), {});
  ASSERT_TRUE(watchdog.waitForStarted());
  // The watchdog waits for its input meanwhile: what it writes from then on
  // goes into a pipe without reader.
  reader.start(QString::fromStdString(g_self.string()), {"--as-launcher", "hold", "0"});
  ASSERT_TRUE(reader.waitForStarted());
  ASSERT_TRUE(reader.waitForFinished());
  const std::string input = LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
  watchdog.write(input.data(), static_cast<qint64>(input.size()));
  watchdog.closeWriteChannel();
  ASSERT_TRUE(watchdog.waitForFinished(60000));

  EXPECT_EQ(watchdog.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(watchdog.exitCode(), 0);
  EXPECT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
  EXPECT_EQ(TestSupport::ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_NE(TheLog().find(" m: Exit watchdog\n"), std::string::npos);
}

// A virus scanner holds a file the update replaces: on Windows the move is
// tried again until the scanner lets go, with one Warning line for the file;
// on POSIX the open file blocks nothing and nothing is tried again. The
// scanner lets go only once the watchdog has found the file held, however
// long the watchdog took to get there.
TEST_F(RunSequenceTest, AFileHeldByAnotherProcessIsReplacedOnceItIsLetGo) {
  StageUpdate();
  const fs::path held = install() / "data" / "a.txt";
  const fs::path ready = tmp() / "holding";
  const fs::path letGo = tmp() / "let go";
  QProcess holder;
  holder.start(QString::fromStdString(g_self.string()),
               {"--as-file-holder", QString::fromStdString(held.string()),
                QString::fromStdString(ready.string()), QString::fromStdString(letGo.string())});
  ASSERT_TRUE(TestSupport::WaitForFile(ready, std::chrono::seconds(10)));

  const std::string warning = " W: \"" + held.string() + "\" is held by another process (";
  // Its output is in its log; a pipe that nobody reads meanwhile could fill.
  TestSupport::ChildOptions options =
      WatchdogOptions(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"})));
  options.discardOutput = true;
  TestSupport::ChildProcess watchdog(this->watchdog(), options);
  ASSERT_TRUE(watchdog.Started());
  if (Platform::OpenFileBlocksReplace()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (TheLog().find(warning) == std::string::npos && watchdog.Running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    watchdog.Finish(60000);
  }
  WriteFile(letGo, "");
  const auto result = watchdog.Finish(60000);
  holder.waitForFinished();
  EXPECT_EQ(holder.exitCode(), 0);
  EXPECT_EQ(result.exitCode, 0) << TheLog();
  EXPECT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(held), "new a");
  EXPECT_FALSE(fs::exists(staging()));

  const std::string log = TheLog();
  if (Platform::OpenFileBlocksReplace()) {
    const std::size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find(" W: "), std::string::npos) << log;
  }
  EXPECT_NE(log.find(" m: Exit watchdog\n"), std::string::npos) << log;
}

// The whole self-update as a player's machine sees it, with the sample
// launcher: it hands over to the watchdog and exits while the update is
// staged; the watchdog waits for it, applies the update (a file replaced, a
// folder with a blank in its name added, a file deleted, versions raised)
// and starts it again in its working directory with the very arguments it
// had, blanks, letters outside ASCII, an empty one, double quotes and a
// trailing backslash included.
TEST_F(RunSequenceTest, SampleLauncherHandsOverAndComesBackUpdated) {
  fs::remove(launcher());
  fs::copy_file(SAMPLE_LAUNCHER_EXE, launcher());
  StageUpdate();
  PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry> installed;
  installed.entries = {{"client", 1}, {"data", 4}};
  SaveObjectToFile(install() / "versions.xml", installed, "manifest");
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  record.forDelete = {"obsolete.txt"};
  record.versions.entries = {{"client", 2}, {"data", 3}, {"levels", 1}};
  LauncherKit::StagePatchRecord(staging(), record);

  const fs::path workDir = dir_.path() / "Arbeits Ordner ä";
  fs::create_directories(workDir);
  TestSupport::ChildOptions options;
  options.arguments = {"--profile",  "Player One",   "Grüße", "",
                       "say \"hi\"", "C:\\Spiele\\", "a\\\"b"};
  options.workDir = workDir;
  options.tempDir = tmp();
  options.unsetEnv = {"TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS"};
  const auto handOver = TestSupport::RunChild(launcher(), options);
  ASSERT_TRUE(handOver.started);
  EXPECT_EQ(handOver.exitCode, 0) << handOver.err;

  // The restarted launcher records its start; the watchdog then logs its end.
  const fs::path runs = install() / "launcher-runs.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto starts = [&] {
    const std::string text = TestSupport::ReadTextFile(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  while ((starts() < 2 || TheLog().find(" m: Exit watchdog\n") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string arguments =
      // The sample launcher writes the directory as Qt names it ("/").
      ", working directory " + workDir.generic_string() +
      ", arguments [--profile] [Player One] [Grüße] [] [say \"hi\"] [C:\\Spiele\\] [a\\\"b]\n";
  EXPECT_EQ(TestSupport::ReadTextFile(runs),
            "client version 1" + arguments + "client version 2" + arguments);

  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
  EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
  EXPECT_FALSE(fs::exists(staging()));
  PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry> versions;
  versions.InitFromFile(install() / "versions.xml");
  std::vector<std::pair<std::string, int>> read;
  for (const auto& entry : versions.entries) read.emplace_back(entry.component, entry.version);
  EXPECT_EQ(read,
            (std::vector<std::pair<std::string, int>>{{"client", 2}, {"data", 4}, {"levels", 1}}));

  const std::string log = TheLog();
  EXPECT_NE(log.find(" m: FINALIZE IS DONE!\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" m: Exit watchdog\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" C: "), std::string::npos) << log;
}

// The watchdog, the installation, the staging directory, the launcher's
// working directory and its arguments in such a folder; the record and the
// document with CR LF line ends, as a Windows launcher writes them.
TEST_F(AnyLettersTest, TheWatchdogUpdatesAndRestartsTheLauncher) {
  StageUpdate();
  const fs::path record = LauncherKit::PatchRecordPath(staging());
  WriteFile(record, TestSupport::WithCrLf(ReadFile(record)));
  fs::create_directories(workDir());
  const std::vector<std::string> arguments = {"--as-launcher", "record", "Grüße 漢字", "Ελληνικά"};
  PatchSystem::WatchDogInfo info = Info({arguments.begin(), arguments.end()});
  info.parentProcess.workDir = workDir().string();
  const auto result = RunWatchdog(TestSupport::WithCrLf(LauncherKit::WatchDogInfoDocument(info)));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)))
      << TheLog();
  EXPECT_EQ(ReadFile(install() / "restarted.txt"), Restarted(arguments));
  ExpectUpdated();
}

// The same with the hand-over command, as a launcher in any language uses
// it: "stage" writes the record, "start" starts the watchdog.
TEST_F(AnyLettersTest, TheHandOverCommandStagesAndStartsTheWatchdog) {
  WriteFile(install() / "data" / "a.txt", "old a");
  WriteFile(install() / "obsolete.txt", "old");
  WriteFile(staging() / "data" / "a.txt", "new a");
  WriteFile(staging() / "new folder" / "b.txt", "new b");
  fs::create_directories(workDir());
  const fs::path handover = watchdogDir() / Platform::ExecutableFileName("watchdog-handover");
  fs::copy_file(WATCHDOG_HANDOVER_EXE, handover);

  TestSupport::ChildOptions stage;
  stage.arguments = {"stage",    staging().string(), "--destination", install().string(),
                     "--delete", "obsolete.txt",     "--component",   "client=2"};
  const auto staged = TestSupport::RunChild(handover, stage);
  ASSERT_EQ(staged.exitCode, 0) << staged.out << staged.err;
  const fs::path record = LauncherKit::PatchRecordPath(staging());
  const auto written = LoadObjectFromFile<PatchSystem::FinalizePatchData>(record);
  EXPECT_EQ(written.targetDirName, install().string());
  WriteFile(record, TestSupport::WithCrLf(ReadFile(record)));

  const std::vector<std::string> arguments = {"--as-launcher", "record", "Grüße 漢字", ""};
  TestSupport::ChildOptions start = LockTakerOptions(tmp());
  start.arguments = {"start",  staging().string(),  "--watchdog", watchdog().string(),
                     "--exec", launcher().string(), "--workdir",  workDir().string(),
                     "--"};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  // The watchdog waits until the process that ran the command has ended, so
  // it is run by one that ends with it.
  start.arguments.insert(start.arguments.begin(), {"--as-runner", handover.string()});
  const auto started = TestSupport::RunChild(g_self, start);
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;

  ASSERT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(60)))
      << TheLog();
  EXPECT_EQ(ReadFile(install() / "restarted.txt"), Restarted(arguments));
  // The detached watchdog logs its end after it started the launcher.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (TheLog().find(" m: Exit watchdog\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ExpectUpdated();
}

TEST_F(RunSequenceTest, SecondInstanceStopsBeforeFinalizing) {
  // The lock is the session's, whatever temporary directory (TMPDIR, or TMP
  // and TEMP on Windows) each process was given.
  struct Row {
    const char* name;
    fs::path holderTemp;
  };
  const Row rows[] = {
      {"the same temporary directory", tmp()},
      {"another temporary directory", dir_.path() / "holder tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetInstallation();
    StageUpdate();
    fs::create_directories(row.holderTemp);
    TestSupport::ChildOptions holderOptions = LockTakerOptions(row.holderTemp);
    holderOptions.arguments = {"--as-lock-holder", "20000"};
    TestSupport::ChildProcess lockHolder(g_self, holderOptions);
    ASSERT_EQ(lockHolder.ReadLine(), "locked");

    const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({})));
    lockHolder.Kill();

    EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
    const std::string log = TheLog();
    EXPECT_NE(log.find(" W: Global lock " + std::string(TestSupport::kWatchdogLockIdentifier) +
                       " can't be acquired. Another running application instance was "
                       "detected.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" C: Another running application instance was detected\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Finalize selfupdate files"), std::string::npos);
    EXPECT_TRUE(fs::exists(staging() / "data" / "a.txt"));
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  }
}

TEST_F(RunSequenceTest, TwoWatchdogsStartedTogetherApplyTheUpdateOnce) {
  // Two hand-overs of one staging directory, the watchdogs started with
  // environments that differ as launchers, sandboxes, cron, sudo or a
  // service manager make them differ: with those of the runtime directory
  // and the home, each may find its single-instance lock in a folder of its
  // own. Both wait for the same launcher and so set off together when it
  // exits. The staging directory's own lock lets one apply the update; the
  // other waits for it, finds the update applied and, as a rerun, starts the
  // launcher and says so. The update is applied once and whole (the file it
  // deletes and adds again is there with its new content), both runs end
  // well, and each start of the launcher is told "applied".
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::owner_all);
  struct Side {
    fs::path temp;
    std::optional<fs::path> runtime;
    // Unset: the home of the user database, as a service would have it.
    std::optional<fs::path> home;
  };
  struct Row {
    const char* name;
    Side sides[2];
  };
  const Row rows[] = {
      {"other temporary directories",
       {{dir_.path() / "tmp one", runtime(), home}, {dir_.path() / "tmp two", runtime(), home}}},
      {"XDG_RUNTIME_DIR set and unset", {{tmp(), runtime(), home}, {tmp(), std::nullopt, home}}},
      {"HOME set and unset", {{tmp(), std::nullopt, home}, {tmp(), std::nullopt, std::nullopt}}},
  };
  const int rounds = 20;
  for (const Row& row : rows) {
    int waited = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
      ResetInstallation();
      StageUpdate();
      PatchSystem::FinalizePatchData record;
      record.targetDirName = record.finalizeTo = install().string();
      record.forDelete = {"obsolete.txt", "data/a.txt"};
      record.versions.entries.push_back({"client", 2});
      LauncherKit::StagePatchRecord(staging(), record);

      TestSupport::ChildOptions holdOptions;
      holdOptions.arguments = {"--as-launcher", "hold", "400"};
      TestSupport::ChildProcess running(launcher(), holdOptions);
      ASSERT_TRUE(running.Started());
      const std::string document =
          LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
      std::vector<std::unique_ptr<TestSupport::ChildProcess>> watchdogs;
      for (const Side& side : row.sides) {
        fs::create_directories(side.temp);
        TestSupport::ChildOptions options = WatchdogOptions(document);
        options.tempDir = side.temp;
        options.setEnv.erase("XDG_RUNTIME_DIR");
        if (side.runtime) {
          options.setEnv["XDG_RUNTIME_DIR"] = side.runtime->string();
        } else {
          options.unsetEnv.push_back("XDG_RUNTIME_DIR");
        }
        if (side.home) {
          options.setEnv["HOME"] = side.home->string();
        } else {
          options.unsetEnv.push_back("HOME");
        }
        watchdogs.push_back(std::make_unique<TestSupport::ChildProcess>(watchdog(), options));
      }
      running.Finish(30000);
      std::vector<TestSupport::ChildResult> results;
      for (auto& process : watchdogs) results.push_back(process->Finish(60000));

      const std::string log = TheLog();
      for (const auto& result : results) {
        EXPECT_TRUE(result.started && !result.timedOut)
            << "started " << result.started << ", timed out " << result.timedOut << log;
        EXPECT_EQ(result.exitCode, 0) << log;
      }
      const auto occurrences = [&log](const std::string& line) {
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
          ++count;
        return count;
      };
      EXPECT_EQ(occurrences(" m: FINALIZE IS DONE!\n"), 1u) << log;
      EXPECT_EQ(occurrences(kAppliedBefore), 1u) << log;
      if (occurrences(" m: Another watchdog is working on ") > 0) ++waited;

      EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
      EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
      EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
      EXPECT_FALSE(fs::exists(staging()));
      EXPECT_NE(ReadFile(install() / "versions.xml").find("client"), std::string::npos);
      const RunResult::Result last = TheResult();
      EXPECT_EQ(last.outcome, RunResult::Outcome::Applied);
      EXPECT_EQ(last.attempt, 2);
      EXPECT_EQ(last.failuresInARow, 0);
      // Both runs have started the launcher before they ended; each start
      // adds its line soon after.
      EXPECT_EQ(StartsWhenThereAre(2),
                std::vector<std::string>(2, StartLine(RunResult::Outcome::Applied)));
    }
    std::cout << row.name << ": in " << waited << " of " << rounds
              << " rounds the second watchdog waited for the first at the staging directory\n";
  }
}

TEST_F(RunSequenceTest, ALauncherThatHandsOverAgainAtOnceAfterItsRestartIsToldApplied) {
  // The restarted launcher hands the same staging directory over again at
  // once, while the watchdog that started it still makes the update durable
  // and removes what is left of the staging directory. The second watchdog
  // waits for the first, finds the update applied and starts the launcher
  // again, which is told "applied" as the first time; the result says so.
  const int rounds = 10;
  int waited = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ResetInstallation();
    StageUpdate();
    const auto result =
        RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "again"})));
    EXPECT_EQ(result.exitCode, 0) << TheLog();
    EXPECT_EQ(StartsWhenThereAre(2),
              std::vector<std::string>(2, StartLine(RunResult::Outcome::Applied)))
        << TheLog();
    // The second watchdog ends right after it started the launcher.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log = TheLog();
    while (log.find(" m: Exit watchdog\n", log.find(" m: Exit watchdog\n") + 1) ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = TheLog();
    }
    EXPECT_EQ(log.find(" C: "), std::string::npos) << log;
    if (log.find(" m: Another watchdog is working on ") != std::string::npos) ++waited;
    const RunResult::Result last = TheResult();
    EXPECT_EQ(last.outcome, RunResult::Outcome::Applied) << log;
    EXPECT_EQ(last.attempt, 2);
    EXPECT_EQ(last.failuresInARow, 0);
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
    EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
    EXPECT_NE(ReadFile(install() / "versions.xml").find("client"), std::string::npos);
    EXPECT_FALSE(fs::exists(staging()));
  }
  std::cout << "in " << waited << " of " << rounds
            << " rounds the second watchdog waited for the first at the staging directory\n";
}

// A process that holds a lock of this test's, as another watchdog would,
// until the test lets it go.
class Holder {
 public:
  Holder(const char* role, const fs::path& staging, TestSupport::ChildOptions options)
      : process_(g_self, WithRole(role, staging, std::move(options))) {}
  std::string ReadLine() { return process_.ReadLine(20000); }
  std::int64_t Pid() const { return process_.Pid(); }
  void LetGo() {
    process_.CloseInput();
    process_.Finish(20000);
  }

 private:
  static TestSupport::ChildOptions WithRole(const char* role, const fs::path& staging,
                                            TestSupport::ChildOptions options) {
    options.arguments = {role, staging.string()};
    options.closeInput = false;
    return options;
  }
  TestSupport::ChildProcess process_;
};

// Waits until the log holds `line` (or 20 seconds have passed).
bool LogShows(const std::function<std::string()>& log, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (log().find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(RunSequenceTest, AWatchdogHoldingTheSingleInstanceLockIsNamedAndWaitedFor) {
  // Another watchdog of this session, applying a staging directory of its
  // own, holds the single-instance lock: it is waited for, within the run's
  // time limit, and named. Let go in time, the update is applied; kept, the
  // run fails naming it, and the result says lock-busy.
  const fs::path other = dir_.path() / "other install" / "update_tmp";
  const std::string identifier = TestSupport::kWatchdogLockIdentifier;
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go while waited for" : "kept past the time limit");
    ResetInstallation();
    StageUpdate();
    Holder holder("--as-watchdog-holder", other, LockTakerOptions(tmp()));
    ASSERT_EQ(holder.ReadLine(), "locked");
    const std::string pid = std::to_string(holder.Pid());
    const std::string named =
        "the watchdog process " + pid + " applying \"" + other.string() + "\"";
    TestSupport::ChildProcess run(
        watchdog(),
        WatchdogOptions(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"})),
                        {{RunResult::kRestartOnFailureVariable, "1"}}));
    const std::string waiting =
        " m: Global lock " + identifier + " is held by " + named + "; waiting for it (";
    if (letGo) {
      ASSERT_TRUE(LogShows([this] { return TheLog(); }, waiting)) << TheLog();
      holder.LetGo();
    }
    const TestSupport::ChildResult result = run.Finish(60000);
    const std::string log = TheLog();
    EXPECT_NE(log.find(waiting), std::string::npos) << log;
    if (letGo) {
      EXPECT_EQ(result.exitCode, 0) << log;
      EXPECT_NE(log.find(" m: Global lock " + identifier + " acquired after waiting "),
                std::string::npos)
          << log;
      EXPECT_EQ(TheResult().outcome, RunResult::Outcome::Applied);
      EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
      EXPECT_EQ(StartsWhenThereAre(1),
                std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
      continue;
    }
    holder.LetGo();
    EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode << log;
    // The lock module's line keeps its text; the next one names the holder.
    const std::size_t refused =
        log.find(" W: Global lock " + identifier +
                 " can't be acquired. Another running application instance was detected.\n");
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_NE(
        log.find(" W: Global lock " + identifier + " is still held by " + named + "\n", refused),
        std::string::npos)
        << log;
    const std::regex critical(" C: The watchdog process " + pid +
                              " applying \"[^\"]*\" still holds the single-instance lock after "
                              "\\d+ seconds\n");
    EXPECT_TRUE(std::regex_search(log, critical)) << log;
    EXPECT_EQ(log.find(" C: Another running application instance"), std::string::npos) << log;
    const RunResult::Result failed = TheResult();
    EXPECT_EQ(failed.outcome, RunResult::Outcome::FailedBeforeUpdate);
    EXPECT_EQ(failed.reasonCode, "lock-busy");
    EXPECT_EQ(failed.reason.rfind("The watchdog process " + pid + " applying \"" + other.string() +
                                      "\" still holds the single-instance lock after ",
                                  0),
              0u)
        << failed.reason;
    EXPECT_EQ(StartsOnceThereAre(1),
              std::vector<std::string>{StartLine(RunResult::Outcome::FailedBeforeUpdate)});
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  }
}

TEST_F(RunSequenceTest, AWatchdogAtWorkOnTheStagingDirectoryIsWaitedForAndItsResultStands) {
  // Another watchdog works on this staging directory, whatever folder its
  // single-instance lock lies in. Let go in time, this run goes on with
  // what that one left; kept, this run ends without touching its result or
  // starting the launcher, both of which belong to the watchdog at work.
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go while waited for" : "kept past the time limit");
    ResetInstallation();
    StageUpdate();
    RunResult::Result atWork;
    atWork.outcome = RunResult::Outcome::PartlyApplied;
    atWork.reason = "the interim result of the watchdog at work";
    atWork.interrupted = true;
    atWork.attempt = 1;
    atWork.failuresInARow = 1;
    atWork.stagingDir = staging().string();
    RunResult::Write(resultFile(), atWork);
    const std::string resultBefore = ReadFile(resultFile());
    TestSupport::ChildOptions holderOptions = LockTakerOptions(tmp());
    holderOptions.unsetEnv.push_back("XDG_RUNTIME_DIR");
    holderOptions.setEnv.erase("XDG_RUNTIME_DIR");
    Holder holder("--as-staging-holder", staging(), holderOptions);
    ASSERT_EQ(holder.ReadLine(), "locked");
    TestSupport::ChildProcess run(
        watchdog(),
        WatchdogOptions(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"})),
                        {{RunResult::kRestartOnFailureVariable, "1"}}));
    const std::string waiting =
        " m: Another watchdog is working on \"" + staging().string() + "\"; waiting for it (";
    if (letGo) {
      ASSERT_TRUE(LogShows([this] { return TheLog(); }, waiting)) << TheLog();
      holder.LetGo();
    }
    const TestSupport::ChildResult result = run.Finish(60000);
    const std::string log = TheLog();
    const std::size_t waited = log.find(waiting);
    EXPECT_NE(waited, std::string::npos) << log;
    if (letGo) {
      EXPECT_EQ(result.exitCode, 0) << log;
      const std::size_t left = log.find(" m: The other watchdog has left \"" + staging().string());
      EXPECT_LT(waited, left) << log;
      EXPECT_LT(left, log.find(" m: FINALIZE IS DONE!\n")) << log;
      EXPECT_EQ(TheResult().outcome, RunResult::Outcome::Applied);
      EXPECT_EQ(TheResult().attempt, 2);
      EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
      EXPECT_EQ(StartsWhenThereAre(1),
                std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
      continue;
    }
    holder.LetGo();
    EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(" W: Another watchdog is still working on [^\n]* after \\d+ seconds; its "
                        "result stands\n")))
        << log;
    EXPECT_NE(log.find(" C: Another watchdog is working on " + staging().string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(resultFile()), resultBefore);
    EXPECT_TRUE(StartsOnceThereAre(0).empty());
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
    EXPECT_TRUE(fs::exists(LauncherKit::PatchRecordPath(staging())));
  }
}

TEST_F(RunSequenceTest, AnUpdateThatCantBeAppliedWholeIsRefusedUntouched) {
  // A delete name that climbs out of the installation, after a name that
  // would be deleted first: nothing may be deleted or moved.
  StageUpdate();
  WriteFile(dir_.path() / "outside.txt", "not ours");
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  record.forDelete = {"../outside.txt", "obsolete.txt"};
  // Written as a launcher without the kit would: the kit refuses to stage it.
  SaveObjectToFile(LauncherKit::PatchRecordPath(staging()), record, PatchSystem::kPatchRecordRoot);
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({})));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  const size_t critical = log.find(" C: ");
  ASSERT_NE(critical, std::string::npos) << log;
  EXPECT_NE(log.find("The update can't be applied whole: the name \"../outside.txt\" to delete "
                     "holds \"..\", which can lead outside \"" +
                         install().string() + "\"",
                     critical),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(dir_.path() / "outside.txt"), "not ours");
  EXPECT_EQ(ReadFile(install() / "obsolete.txt"), "old");
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  EXPECT_EQ(ReadFile(staging() / "data" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(staging() / "new folder" / "b.txt"), "new b");
}

TEST_F(RunSequenceTest, ARefusalBringsTheLauncherBackOnceWithItsReason) {
  StageUpdate();
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  record.forDelete = {"../outside.txt"};
  // Written as a launcher without the kit would: the kit refuses to stage it.
  SaveObjectToFile(LauncherKit::PatchRecordPath(staging()), record, PatchSystem::kPatchRecordRoot);
  const auto result =
      RunWatchdogAskingForRestart(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_EQ(StartsOnceThereAre(1),
            std::vector<std::string>{StartLine(RunResult::Outcome::Refused)});
  const RunResult::Result refused = TheResult();
  EXPECT_EQ(refused.outcome, RunResult::Outcome::Refused);
  EXPECT_EQ(refused.restart, RunResult::Restart::Yes);
  EXPECT_EQ(refused.attempt, 1);
  EXPECT_EQ(refused.failuresInARow, 1);
  EXPECT_NE(refused.reason.find("The update can't be applied whole: the name \"../outside.txt\""),
            std::string::npos)
      << refused.reason;
  ExpectPlainReason(refused.reason);
  EXPECT_EQ(refused.reasonCode, "invalid-update");
  EXPECT_EQ(refused.path, "../outside.txt");
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  EXPECT_TRUE(fs::exists(LauncherKit::PatchRecordPath(staging())));
  // The log still ends with the diagnostic text, after the restart.
  const std::string log = TheLog();
  const size_t started = log.find(" m: Start parent process\n");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find(" C: ", started), std::string::npos) << log;
}

TEST_F(RunSequenceTest, WithoutTheAskAFailedRunLeavesItsResultAndStartsNothing) {
  StageUpdate();
  fs::remove(LauncherKit::PatchRecordPath(staging()));
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const RunResult::Result refused = TheResult();
  EXPECT_EQ(refused.outcome, RunResult::Outcome::Refused);
  EXPECT_EQ(refused.restart, RunResult::Restart::NotAsked);
  EXPECT_NE(refused.reason.find("does not exist"), std::string::npos) << refused.reason;
  ExpectPlainReason(refused.reason);
  EXPECT_EQ(refused.reasonCode, "invalid-update");
  EXPECT_EQ(refused.path, LauncherKit::PatchRecordPath(staging()).string());
  EXPECT_TRUE(StartsOnceThereAre(0).empty());
  EXPECT_EQ(TheLog().find("Start parent process"), std::string::npos);
}

TEST_F(RunSequenceTest, ALockHeldByAnotherWatchdogBringsTheLauncherBack) {
  StageUpdate();
  TestSupport::ChildOptions holderOptions = LockTakerOptions(tmp());
  holderOptions.arguments = {"--as-lock-holder", "20000"};
  TestSupport::ChildProcess lockHolder(g_self, holderOptions);
  ASSERT_EQ(lockHolder.ReadLine(), "locked");
  const auto result =
      RunWatchdogAskingForRestart(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})));
  const std::vector<std::string> starts = StartsOnceThereAre(1);
  lockHolder.Kill();
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_EQ(starts, std::vector<std::string>{StartLine(RunResult::Outcome::FailedBeforeUpdate)});
  const RunResult::Result failed = TheResult();
  EXPECT_EQ(failed.outcome, RunResult::Outcome::FailedBeforeUpdate);
  EXPECT_EQ(failed.reason, "Another running application instance was detected");
  EXPECT_EQ(failed.reasonCode, "lock-busy");
  EXPECT_NE(TheLog().find(" C: Another running application instance was detected\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

// A file operation fails half-way through the update, after the delete list
// has been applied: the move of the old data/a.txt out of the way or of the
// new one into its place. Every change is put back, and the launcher comes
// back once to learn it. Where an open file blocks its replacement
// (Windows) the fault is a scanner that holds the file for longer than the
// watchdog tries again; elsewhere a preloaded library fails the move.
TEST_F(RunSequenceTest, ARollbackBringsTheLauncherBackOnceWithTheInstallationAsItWas) {
  StageUpdate();
  auto before = TestSupport::SnapshotTree(install());
  std::map<std::string, std::string> env = {{RunResult::kRestartOnFailureVariable, "1"}};
  const fs::path report = tmp() / "fault-report.txt";
  const fs::path letGo = tmp() / "let go";
  QProcess holder;
  if (Platform::OpenFileBlocksReplace()) {
    const fs::path ready = tmp() / "holding";
    holder.start(
        QString::fromStdString(g_self.string()),
        {"--as-file-holder", QString::fromStdString((install() / "data" / "a.txt").string()),
         QString::fromStdString(ready.string()), QString::fromStdString(letGo.string())});
    ASSERT_TRUE(TestSupport::WaitForFile(ready, std::chrono::seconds(10)));
  } else {
    env = TestSupport::PreloadEnvironment(FAULT_SHIM);
    env[RunResult::kRestartOnFailureVariable] = "1";
    // The first rename into data/ is the staged a.txt's move.
    env["FAULT_ROOT"] = (install() / "data").string();
    env["FAULT_KIND"] = "rename";
    env["FAULT_AT"] = "1";
    env["FAULT_REPORT"] = report.string();
  }
  const auto result =
      RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})), env);
  WriteFile(letGo, "");
  holder.waitForFinished();
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  if (!Platform::OpenFileBlocksReplace()) {
    EXPECT_NE(ReadFile(report).find("injected 1"), std::string::npos) << ReadFile(report);
  }
  EXPECT_EQ(StartsOnceThereAre(1),
            std::vector<std::string>{StartLine(RunResult::Outcome::RolledBack)});
  const RunResult::Result rolledBack = TheResult();
  EXPECT_EQ(rolledBack.outcome, RunResult::Outcome::RolledBack);
  EXPECT_EQ(rolledBack.restart, RunResult::Restart::Yes);
  EXPECT_EQ(rolledBack.attempt, 1);
  EXPECT_EQ(rolledBack.failuresInARow, 1);
  EXPECT_FALSE(rolledBack.interrupted);
  EXPECT_NE(rolledBack.reason.find("The update was rolled back"), std::string::npos)
      << rolledBack.reason;
  ExpectPlainReason(rolledBack.reason);
  // The preloaded library's EIO; on Windows a file held open, which the
  // system reports as a sharing violation or as access denied.
  if (Platform::OpenFileBlocksReplace()) {
    EXPECT_TRUE(rolledBack.reasonCode == "in-use" || rolledBack.reasonCode == "permission-denied")
        << rolledBack.reasonCode;
  } else {
    EXPECT_EQ(rolledBack.reasonCode, "io-error");
  }
  EXPECT_NE(rolledBack.path.find("a.txt"), std::string::npos) << rolledBack.path;
  const std::string log = TheLog();
  EXPECT_NE(log.find(" W: The update of " + install().string() + " failed; putting back "),
            std::string::npos)
      << log;

  // The installation and the staging directory are as they were; the run
  // added only its log, its result (in the place the stage reserved) and
  // what the launcher wrote.
  auto after = TestSupport::SnapshotTree(install());
  before.erase(resultFile().filename().string());
  for (auto it = after.begin(); it != after.end();) {
    const std::string top = it->first.substr(0, it->first.find('/'));
    const bool added = top == "logs" || top == resultFile().filename().string() ||
                       top == "update_tmp.watchdog-lock" || top == "starts.txt" ||
                       top == "restarted.txt";
    it = added ? after.erase(it) : std::next(it);
  }
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    EXPECT_TRUE(found != after.end() && found->second == entry) << "changed or gone: " << path;
  }
  for (const auto& [path, entry] : after) EXPECT_EQ(before.count(path), 1u) << "added: " << path;
}

// The file system's sync fails once the update is in place and the launcher
// has been started on it: the launcher is not started a second time, the
// update stays in place with its record, and the result tells the launcher's
// next start to hand it over again, which completes it. Only a preloaded
// library can fail the sync; on Windows the moves themselves write through.
TEST_F(RunSequenceTest, AFailedSyncAfterTheRestartLeavesTheUpdateForTheNextHandOver) {
  if (std::string(FAULT_SHIM).empty()) GTEST_SKIP() << "no preloaded library on this system";
  StageUpdate();
  const fs::path report = tmp() / "fault-report.txt";
  std::map<std::string, std::string> env = TestSupport::PreloadEnvironment(FAULT_SHIM);
  env["FAULT_ROOT"] = dir_.path().string();
  env["FAULT_KIND"] = "sync";
  env["FAULT_AT"] = "1";
  env["FAULT_REPORT"] = report.string();
  const std::string document = LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
  const auto result = RunWatchdog(document, env);
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_NE(ReadFile(report).find("injected 1"), std::string::npos) << ReadFile(report);
  // Started once, as soon as the update was in place, and told so.
  EXPECT_EQ(StartsOnceThereAre(1),
            std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
  const RunResult::Result notDurable = TheResult();
  EXPECT_EQ(notDurable.outcome, RunResult::Outcome::PartlyApplied);
  EXPECT_EQ(notDurable.restart, RunResult::Restart::Yes);
  EXPECT_EQ(notDurable.failuresInARow, 1);
  EXPECT_FALSE(notDurable.interrupted);
  EXPECT_NE(notDurable.reason.find("could not be made durable"), std::string::npos)
      << notDurable.reason;
  ExpectPlainReason(notDurable.reason);
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
  EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
  EXPECT_TRUE(fs::exists(LauncherKit::PatchRecordPath(staging())));
  EXPECT_EQ(LauncherKit::QueryUpdateStatus(staging()).state,
            LauncherKit::UpdateStatus::State::LastAttemptFailed);

  // The hand-over at the next start completes it.
  const auto rerun = RunWatchdog(document);
  EXPECT_EQ(rerun.exitCode, 0) << TheLog();
  EXPECT_EQ(StartsOnceThereAre(2),
            std::vector<std::string>(2, StartLine(RunResult::Outcome::Applied)));
  EXPECT_EQ(TheResult().outcome, RunResult::Outcome::Applied);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_EQ(LauncherKit::QueryUpdateStatus(staging()).state,
            LauncherKit::UpdateStatus::State::NothingPending);
}

// A launcher that hands the update over at every start and reads no result:
// the watchdog stops starting it after the third failure in a row.
TEST_F(RunSequenceTest, ANaiveLauncherIsStartedAtMostThreeTimesForAStageThatAlwaysFails) {
  StageUpdate();
  TestSupport::ChildOptions holderOptions = LockTakerOptions(tmp());
  holderOptions.arguments = {"--as-lock-holder", "60000"};
  TestSupport::ChildProcess lockHolder(g_self, holderOptions);
  ASSERT_EQ(lockHolder.ReadLine(), "locked");

  // The watchdogs it starts inherit its lock's place.
  TestSupport::ChildOptions options = LockTakerOptions(tmp());
  options.arguments = {"--as-launcher", "naive"};
  ASSERT_EQ(TestSupport::RunChild(launcher(), options).exitCode, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<RunResult::Result> last = RunResult::Read(resultFile());
    if (last && last->restart == RunResult::Restart::HeldBack) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<std::string> starts = StartsOnceThereAre(3);
  lockHolder.Kill();
  EXPECT_EQ(starts.size(), 3u) << TheLog();
  const RunResult::Result last = TheResult();
  EXPECT_EQ(last.restart, RunResult::Restart::HeldBack);
  EXPECT_EQ(last.attempt, 3);
  EXPECT_EQ(last.failuresInARow, 3);
  EXPECT_NE(TheLog().find(" W: The launcher is not started again: 3 attempts in a row at " +
                          staging().string() + " have failed\n"),
            std::string::npos)
      << TheLog();

  // A new stage starts the count again: its result's place reads as none.
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  LauncherKit::StagePatchRecord(staging(), record);
  EXPECT_FALSE(RunResult::Read(resultFile()));
}

// A launcher written as a shell script that follows docs/next-start.md in
// the simplest way: at every start it asks `status`, and hands the update
// over with `start` whenever one is pending or its last attempt failed
// (not refused); `start` itself refuses to repeat a hand-over that just
// failed. Each start adds "outcome=<WATCHDOG_OUTCOME> handover=<start's
// exit status, or none>" to starts.txt in the folder of notes it is given,
// which lies outside the installation; `start`'s errors go to
// refusals.txt there. FOLLOWER_RETRY=1 in its environment makes it ask to
// retry, once: the launcher the watchdog starts again does not inherit it.
class FollowerTest : public RunSequenceTest {
 protected:
  void SetUp() override {
    if (std::string(FAULT_SHIM).empty()) GTEST_SKIP() << "a shell script launcher needs POSIX";
    RunSequenceTest::SetUp();
  }

  fs::path notes() const { return dir_.path() / "notes"; }
  fs::path script() const { return install() / "launcher.sh"; }

  void InstallFollower() {
    fs::create_directories(notes());
    CopyProgram(WATCHDOG_HANDOVER_EXE,
                watchdogDir() / Platform::ExecutableFileName("watchdog-handover"));
    WriteFile(script(), R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
notes=$1
handover=$here/watchdog/watchdog-handover
retry=
if [ "${FOLLOWER_RETRY-}" = 1 ]; then retry=--retry; fi
unset FOLLOWER_RETRY
state=0
"$handover" status "$here/update_tmp" >"$notes/status.txt" || state=$?
code=none
if [ $state = 3 ] || { [ $state = 4 ] && ! grep -q '^outcome=refused' "$notes/status.txt"; }; then
  code=0
  "$handover" start "$here/update_tmp" --watchdog "$here/watchdog/watchdog" \
    --exec "$here/launcher.sh" $retry -- "$notes" 2>>"$notes/refusals.txt" || code=$?
fi
echo "outcome=${WATCHDOG_OUTCOME-} handover=$code" >>"$notes/starts.txt"
)sh");
    fs::permissions(script(), fs::owner_all);
  }

  // The player starts the launcher; returns the lines of starts.txt once
  // there are `count` of them (or after a minute).
  std::vector<std::string> PlayerStarts(std::size_t count, bool retry = false) {
    TestSupport::ChildOptions options = LockTakerOptions(tmp());
    options.arguments = {notes().string()};
    options.unsetEnv.push_back(RunResult::kOutcomeVariable);
    options.unsetEnv.push_back(RunResult::kResultFileVariable);
    if (retry) options.setEnv["FOLLOWER_RETRY"] = "1";
    const auto ran = TestSupport::RunChild(script(), options);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    return NotedStarts(count);
  }

  std::vector<std::string> NotedStarts(std::size_t count) const {
    const auto lines = [this] {
      std::vector<std::string> all;
      std::istringstream text(TestSupport::ReadTextFile(notes() / "starts.txt"));
      for (std::string line; std::getline(text, line);) all.push_back(line);
      return all;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return lines();
  }
};

// A stage that always fails (another watchdog holds the lock), with a
// launcher that hands over at every start: the launcher comes back after
// every failure, its hand-over right after a failure is refused, a later
// start by the player tries again until the failures in a row reach the
// limit, and from then on only a retry hands the stage over.
TEST_F(FollowerTest, ALauncherThatHandsOverAtEveryStartAlwaysComesBackAndNeverLoops) {
  InstallFollower();
  StageUpdate();
  TestSupport::ChildOptions holderOptions = LockTakerOptions(tmp());
  holderOptions.arguments = {"--as-lock-holder", "120000"};
  TestSupport::ChildProcess lockHolder(g_self, holderOptions);
  ASSERT_EQ(lockHolder.ReadLine(), "locked");

  const std::string failedHere = "outcome=failed-before-update handover=1";
  struct Row {
    const char* name;
    bool retry;
    // What the player's start notes, then, when it handed over, what the
    // launcher started again after the failure notes.
    std::vector<std::string> notes;
    int failuresInARow;
  };
  const Row rows[] = {
      {"the first start", false, {"outcome= handover=0", failedHere}, 1},
      {"a later start", false, {"outcome= handover=0", failedHere}, 2},
      {"the third start", false, {"outcome= handover=0", failedHere}, 3},
      {"after three failures in a row", false, {"outcome= handover=1"}, 3},
      {"asked to retry", true, {"outcome= handover=0", failedHere}, 4},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expected.insert(expected.end(), row.notes.begin(), row.notes.end());
    EXPECT_EQ(PlayerStarts(expected.size(), row.retry), expected) << TheLog();
    const RunResult::Result last = TheResult();
    EXPECT_EQ(last.outcome, RunResult::Outcome::FailedBeforeUpdate);
    EXPECT_EQ(last.restart, RunResult::Restart::Yes);
    EXPECT_EQ(last.failuresInARow, row.failuresInARow);
    EXPECT_EQ(last.attempt, row.failuresInARow);
  }
  lockHolder.Kill();
  const std::string refusals = TestSupport::ReadTextFile(notes() / "refusals.txt");
  EXPECT_NE(refusals.find("watchdog-handover: The watchdog has just failed to apply the update in "
                          "\"" +
                          staging().string() + "\" (failed-before-update: "),
            std::string::npos)
      << refusals;
  EXPECT_NE(refusals.find("The last 3 attempts at the update in"), std::string::npos) << refusals;
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

// The installation on a small file system that the update fills: from no
// free space at all to 64 KiB, in steps of a page. Whatever the run could
// do, the result it leaves and the outcome the launcher started again finds
// in its environment say the same, and agree with the installation: applied
// only with the new one in place, refused, rolled back or failed before the
// update only with the old one. A failure names the full disk
// (reason-code=no-space), and the launcher, following docs/next-start.md,
// hands over at most once more, which is refused.
class FullDiskTest : public FollowerTest {
 protected:
  void SetUp() override {
    if (!TestSupport::IsSuperuser()) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(install());
    const std::string failure = TestSupport::MountTmpfs(install().string(), "size=160m");
    if (!failure.empty()) GTEST_SKIP() << "no tmpfs: " << failure;
    mounted_ = true;
    FollowerTest::SetUp();
  }
  void TearDown() override {
    if (mounted_) TestSupport::UnmountLazily(install().string());
  }

  // Fills the file system but for `free` bytes.
  void LeaveFree(std::uintmax_t free) {
    const fs::path filler = install() / "filler";
    fs::remove(filler);
    const std::uintmax_t available = fs::space(install()).available;
    ASSERT_GE(available, free);
    std::ofstream out = FileStreams::OpenForWriting(filler, std::ios::binary);
    const std::string block(65536, 'f');
    for (std::uintmax_t left = available - free; left > 0;) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uintmax_t>(left, 65536));
      out.write(block.data(), static_cast<std::streamsize>(part));
      left -= part;
    }
    out.close();
    ASSERT_TRUE(out) << "the filler could not be written";
  }

 private:
  bool mounted_ = false;
};

TEST_F(FullDiskTest, EveryResultAgreesWithTheInstallationAndTheLauncherHandsOverAtMostOnceMore) {
  InstallFollower();
  std::map<std::string, int> seen;
  for (std::uintmax_t free = 0; free <= 64 * 1024; free += 4096) {
    SCOPED_TRACE(std::to_string(free) + " bytes free");
    fs::remove_all(notes());
    fs::create_directories(notes());
    fs::remove_all(logs());
    fs::remove(install() / "filler");
    fs::remove_all(staging());
    fs::remove(resultFile());
    WriteFile(install() / "versions.xml", "");
    fs::remove(install() / "versions.xml");
    fs::remove_all(install() / "new folder");
    StageUpdate();
    const auto before = TestSupport::SnapshotTree(install());
    LeaveFree(free);

    const std::vector<std::string> starts = PlayerStarts(2);
    ASSERT_GE(starts.size(), 2u) << TheLog();
    const RunResult::Result result = TheResult();
    const std::string outcome = RunResult::OutcomeName(result.outcome);
    ++seen[outcome];
    // The launcher started again is told what the result says.
    EXPECT_EQ(starts[0], "outcome= handover=0");
    const bool applied = result.outcome == RunResult::Outcome::Applied;
    EXPECT_EQ(starts[1], "outcome=" + outcome + " handover=" + (applied ? "none" : "1"))
        << result.reason;
    EXPECT_EQ(result.attempt, 1);
    fs::remove(install() / "filler");
    if (applied) {
      EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
      EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
      EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
      EXPECT_NE(ReadFile(install() / "versions.xml").find("client"), std::string::npos);
    } else if (result.outcome == RunResult::Outcome::PartlyApplied) {
      // Handing over again finishes it: the record is kept for that.
      EXPECT_TRUE(fs::exists(LauncherKit::PatchRecordPath(staging())));
    } else {
      EXPECT_EQ(result.reasonCode, "no-space") << result.reason;
      EXPECT_NE(result.reason.find("No space left on device"), std::string::npos) << result.reason;
      EXPECT_FALSE(result.interrupted);
      // The old installation, as it was; the run added its log, its result
      // and what the launcher wrote.
      auto after = TestSupport::SnapshotTree(install());
      for (auto it = after.begin(); it != after.end();) {
        const std::string top = it->first.substr(0, it->first.find('/'));
        it = top == "logs" ? after.erase(it) : std::next(it);
      }
      auto expected = before;
      expected.erase(resultFile().filename().string());
      after.erase(resultFile().filename().string());
      // The staging directory's lock file stays beside it, as the result does.
      std::string lockFile = resultFile().filename().string();
      lockFile.replace(lockFile.rfind(".watchdog-result"), std::string::npos, ".watchdog-lock");
      expected.erase(lockFile);
      after.erase(lockFile);
      std::string differences;
      for (const auto& [path, entry] : expected) {
        const auto found = after.find(path);
        if (found == after.end() || found->second != entry) differences += " changed: " + path;
      }
      for (const auto& [path, entry] : after) {
        if (expected.count(path) == 0) differences += " added: " + path;
      }
      EXPECT_EQ(differences, "") << "not the old installation";
    }
  }
  for (const auto& [outcome, count] : seen) std::cout << outcome << ": " << count << " runs\n";
  EXPECT_EQ(seen.count("refused"), 0u);
  EXPECT_GT(seen["failed-before-update"], 0);
}

// A run stopped after the update was applied (killed after "FINALIZE IS
// DONE!") leaves no record: the rerun finishes and starts the launcher.
TEST_F(RunSequenceTest, ARerunAfterTheUpdateWasAppliedStartsTheLauncher) {
  struct Row {
    const char* name;
    // What the stopped run left as its result.
    RunResult::Outcome outcome;
    bool interrupted;
  };
  const Row rows[] = {
      {"stopped after its result", RunResult::Outcome::Applied, false},
      {"stopped before its result", RunResult::Outcome::PartlyApplied, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(starts());
    fs::remove_all(logs());
    StageUpdate();
    const std::string document =
        LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
    ASSERT_EQ(RunWatchdogAskingForRestart(document).exitCode, 0) << TheLog();
    ASSERT_EQ(StartsOnceThereAre(1).size(), 1u);
    RunResult::Result stopped = TheResult();
    stopped.outcome = row.outcome;
    stopped.interrupted = row.interrupted;
    RunResult::Write(resultFile(), stopped);
    fs::remove(starts());
    fs::remove_all(logs());

    const auto rerun = RunWatchdogAskingForRestart(document);
    EXPECT_EQ(rerun.exitCode, 0) << TheLog();
    EXPECT_NE(TheLog().find(" m: The update was applied by an earlier run; only its clean-up is "
                            "left\n"),
              std::string::npos)
        << TheLog();
    EXPECT_EQ(StartsOnceThereAre(1),
              std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
    const RunResult::Result applied = TheResult();
    EXPECT_EQ(applied.outcome, RunResult::Outcome::Applied);
    EXPECT_EQ(applied.attempt, 2);
    EXPECT_FALSE(applied.interrupted);
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  }
}

// A launcher run by an interpreter holds no executable of its own: the
// hand-over names its process, and the watchdog waits for that to end.
TEST_F(RunSequenceTest, TheLauncherProcessIsWaitedForAndATimeOutNamesIt) {
  StageUpdate();
  TestSupport::ChildOptions holdOptions;
  holdOptions.arguments = {"--as-launcher", "hold", "1500"};
  const fs::path interpreter = dir_.path() / Platform::ExecutableFileName("interpreter");
  fs::copy_file(g_self, interpreter);
  {
    TestSupport::ChildProcess running(interpreter, holdOptions);
    ASSERT_TRUE(running.Started());
    const std::string pid = std::to_string(running.Pid());
    const auto result = RunWatchdogAskingForRestart(
        LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})), pid);
    EXPECT_TRUE(running.Finish(1000).exitCode == 0);
    EXPECT_EQ(result.exitCode, 0) << TheLog();
    const std::string log = TheLog();
    const size_t ended = log.find(" m: The launcher process " + pid + " has ended\n");
    ASSERT_NE(ended, std::string::npos) << log;
    EXPECT_LT(log.find(" m: Waiting for the launcher process " + pid + " to end\n"), ended);
    EXPECT_GT(log.find(" m: FINALIZE IS DONE!\n"), ended);
    EXPECT_EQ(StartsOnceThereAre(1),
              std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
  }

  fs::remove(starts());
  fs::remove_all(logs());
  StageUpdate();
  holdOptions.arguments = {"--as-launcher", "hold", "45000"};
  TestSupport::ChildProcess stuck(interpreter, holdOptions);
  ASSERT_TRUE(stuck.Started());
  const std::string pid = std::to_string(stuck.Pid());
  const auto result = RunWatchdogAskingForRestart(
      LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})), pid);
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string reason =
      "The launcher process " + pid + " is still running after 00:00:30 seconds";
  EXPECT_NE(TheLog().find("std::exception::what: " + reason + "\n"), std::string::npos) << TheLog();
  EXPECT_EQ(TheResult().reason, reason);
  EXPECT_EQ(TheResult().reasonCode, "launcher-still-running");
  EXPECT_EQ(TheResult().outcome, RunResult::Outcome::FailedBeforeUpdate);
  EXPECT_EQ(StartsOnceThereAre(1),
            std::vector<std::string>{StartLine(RunResult::Outcome::FailedBeforeUpdate)});
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  stuck.Kill();
}

// Games keep files of their own in a "logs" folder: only the watchdog's own
// old logs go.
TEST_F(RunSequenceTest, OnlyTheWatchdogsOwnOldLogsAreRemoved) {
  StageUpdate();
  const std::time_t monthAgo = std::time(nullptr) - 30 * 24 * 3600;
  const std::vector<std::string> theirs = {"player-settings.ini", "game.log",
                                           "20200101T000000_game.txt",
                                           "20200101T000000_watchdog.txt.bak"};
  const std::vector<std::string> ours = {"20200101T000000_watchdog.txt",
                                         "20200101T000000-2_watchdog.txt"};
  for (const auto* names : {&theirs, &ours}) {
    for (const std::string& name : *names) {
      WriteFile(logs() / name, "kept by its owner");
      fs::last_write_time(logs() / name, monthAgo);
    }
  }
  ASSERT_EQ(
      RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}))).exitCode,
      0);
  for (const std::string& name : theirs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(logs() / name), "kept by its owner");
  }
  for (const std::string& name : ours) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(logs() / name));
  }
}

TEST_F(RunSequenceTest, OversizedInputIsRefusedUnparsedAndUnlogged) {
  StageUpdate();
  // A valid document, padded far beyond the limit with blanks after it.
  std::string input = LauncherKit::WatchDogInfoDocument(Info({}));
  input.resize(4 * 1024 * 1024, ' ');
  const auto result = RunWatchdog(input);
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  EXPECT_NE(log.find(" C: "), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("The watchdog info on standard input is larger than 1048576 bytes; refused "
                     "unread"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_LT(log.size(), 64u * 1024) << "the document was copied into the log";
  EXPECT_EQ(log.find("Start waiting"), std::string::npos);
  EXPECT_TRUE(fs::exists(staging() / "data" / "a.txt"));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  EXPECT_TRUE(fs::exists(install() / "obsolete.txt"));
}

TEST_F(RunSequenceTest, ALauncherThatCanNeverBeOpenedIsNotWaitedFor) {
  // An immutable executable refuses to be opened for appending for good:
  // the wait ends at once and the update goes on.
  StageUpdate();
  const std::string chattr = "chattr +i '" + launcher().string() + "' 2>/dev/null";
  if (std::system(chattr.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"})));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_EQ(std::system(("chattr -i '" + launcher().string() + "'").c_str()), 0);
  EXPECT_EQ(result.exitCode, 0) << TheLog();
  EXPECT_LT(seconds, 15);
  const std::string log = TheLog();
  EXPECT_NE(log.find(" W: Not waiting for \"" + launcher().string() +
                     "\": it can't be opened for appending and it is not in use: "
                     "{system#1: Operation not permitted}\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("still in memory"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
}

// The lock file's name, as every watchdog of this session computes it.
std::string LockFileName() {
  return GlobalLockName(QString::fromUtf8(TestSupport::kWatchdogLockIdentifier)).toStdString() +
         "-lockfile";
}

TEST_F(RunSequenceTest, ALinkAtTheLockFilesPlaceIsRefusedWithItsReason) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "POSIX lock files only";
  StageUpdate();
  const fs::path mutexes = runtime() / "watchdog-mutex";
  fs::create_directory(mutexes);
  fs::permissions(mutexes, fs::owner_all);
  const fs::path lockFile = mutexes / LockFileName();
  const fs::path target = dir_.path() / "planted-target";
  fs::create_symlink(target, lockFile);
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({})));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  const std::string reason = "the lock file \"" + lockFile.string() + "\" is a symbolic link";
  const std::string warning =
      " W: Global lock Tavik_Launcher_996d05659b8743d49802abd0ba761383 can't be acquired: " +
      reason + "\n";
  const std::string contention =
      " W: Global lock Tavik_Launcher_996d05659b8743d49802abd0ba761383 can't be acquired. Another "
      "running application instance was detected.\n";
  const size_t reasonAt = log.find(warning);
  ASSERT_NE(reasonAt, std::string::npos) << log;
  EXPECT_NE(log.find(contention, reasonAt), std::string::npos) << log;
  // The end names the cause, not another instance.
  EXPECT_NE(log.find(" C: The single-instance lock can't be acquired: " + reason + "\n", reasonAt),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("C: Another running application instance"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  EXPECT_TRUE(fs::exists(staging() / "data" / "a.txt"));
}

TEST_F(RunSequenceTest, EntriesAtTheTemporaryDirectorysOldLockFilePlaceAreIgnored) {
  // The lock file no longer lies in the temporary directory: whatever is
  // there under its name is neither used nor followed.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const fs::path target = dir_.path() / "planted-target";
  const Row rows[] = {
      {"a link", [&](const fs::path& at) { fs::create_symlink(target, at); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a file", [](const fs::path& at) { WriteFile(at, "theirs"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "a link" && !TestSupport::SymlinksAvailable()) continue;
    ResetInstallation();
    StageUpdate();
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    row.plant(tmp() / LockFileName());
    const auto result =
        RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"})));
    EXPECT_EQ(result.exitCode, 0) << TheLog();
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
  }
}

TEST_F(RunSequenceTest, TheSessionsRuntimeDirectoryHoldsTheLockAndABoundedSetOfFiles) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "named mutexes use no directory here";
  // Runs with different temporary directories add nothing to the set: the
  // lock file, the file that names its holder, and its writer mutex.
  const fs::path mutexes = runtime() / "watchdog-mutex";
  const std::set<std::string> expected = {
      LockFileName(), LockFileName() + "-holder",
      Platform::MutexFileName(Platform::SessionMutexName(
          "QtLockedFile mutex " + QString::fromStdString(LockFileName()).toLower().toStdString()))};
  for (const char* temp : {"tmp", "tmp two", "tmp three"}) {
    SCOPED_TRACE(temp);
    ResetInstallation();
    StageUpdate();
    fs::create_directories(dir_.path() / temp);
    TestSupport::ChildOptions options = LockTakerOptions(dir_.path() / temp);
    options.input = LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
    const auto result = TestSupport::RunChild(watchdog(), options);
    EXPECT_EQ(result.exitCode, 0) << TheLog();
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(mutexes)));
    EXPECT_EQ(fs::status(mutexes).permissions(), fs::owner_all);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mutexes))
      names.insert(entry.path().filename().string());
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(fs::exists(dir_.path() / temp / LockFileName()));
    EXPECT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
  }
}

// The test's directories outside /tmp, so that a private /tmp can be
// mounted in front of the watchdog without hiding them.
class OutsideTmp {
 protected:
  OutsideTmp() {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    had_ = old != nullptr;
    qputenv("TMPDIR", "/var/tmp");
  }
  ~OutsideTmp() {
    if (had_) {
      qputenv("TMPDIR", QByteArray::fromStdString(saved_));
    } else {
      qunsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

class ForeignMutexDirectoryTest : private OutsideTmp, public RunSequenceTest {};

TEST_F(ForeignMutexDirectoryTest, AnotherUsersEntryAtTheOldPlaceDoesNotBlockTheUpdate) {
  // Another local user (uid 65534) got to /tmp/watchdog-mutex-<uid> first. A
  // private mount namespace gives the watchdog a /tmp of its own, so the
  // entries planted there disturb no other process of this machine.
  if (!TestSupport::IsSuperuser()) GTEST_SKIP() << "a private /tmp needs root";
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "mount namespaces are not available here";
  }
  ASSERT_NE(dir_.path().string().rfind("/var/tmp/", 0), std::string::npos) << dir_.path();
  // A home of this test's own, which only its user can write to.
  const fs::path home = dir_.path() / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::owner_all);
  const std::string old = "/tmp/watchdog-mutex-" + std::to_string(TestSupport::EffectiveUserId());
  struct Row {
    const char* name;
    std::string plant;
  };
  const Row rows[] = {
      {"a directory", "mkdir -m 0700 " + old + " && chown 65534:65534 " + old},
      {"a file", "touch " + old + " && chown 65534:65534 " + old},
      {"a link", "mkdir /tmp/theirs && ln -s /tmp/theirs " + old + " && chown -h 65534 " + old},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetInstallation();
    StageUpdate();
    const std::string script =
        "mount -t tmpfs tmpfs /tmp && " + row.plant + " && exec '" + watchdog().string() + "'";
    TestSupport::ChildOptions options;
    options.input = LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
    options.setEnv = {{"TMPDIR", tmp().string()}, {"HOME", home.string()}};
    options.unsetEnv = {"XDG_RUNTIME_DIR", "TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS"};
    options.arguments = {"-m", "--propagation", "private", "sh", "-c", script};
    const auto result = TestSupport::RunChild("/usr/bin/unshare", options);
    EXPECT_EQ(result.exitCode, 0) << result.err << TheLog();
    EXPECT_NE(TheLog().find(" m: FINALIZE IS DONE!\n"), std::string::npos) << TheLog();
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
    EXPECT_FALSE(fs::exists(staging()));
  }
}

TEST_F(ForeignMutexDirectoryTest, AnotherUsersEntryWhereverTheLockMayLook) {
  // Another local user (uid 65534) put a file, a link, a FIFO or a folder at
  // each place where a watchdog of this user may look for its lock, with
  // the temporary directory, the runtime directory and the home set, unset
  // or unusable in turn. The update is applied, or the run ends with a C
  // line that names the real cause; no link is ever followed. Each run has
  // a private /tmp (a private mount namespace) and, where HOME is unset, a
  // private home from the user database, so nothing planted or created
  // reaches the machine's own.
  if (!TestSupport::IsSuperuser()) GTEST_SKIP() << "other users' entries need root";
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "mount namespaces are not available here";
  }
  ASSERT_NE(dir_.path().string().rfind("/var/tmp/", 0), std::string::npos) << dir_.path();
  const std::string uid = std::to_string(TestSupport::EffectiveUserId());
  const std::string lockFile = LockFileName();
  const std::string writerMutex = Platform::MutexFileName(Platform::SessionMutexName(
      "QtLockedFile mutex " + QString::fromStdString(lockFile).toLower().toStdString()));
  // What the other user's links lead to: a folder of theirs, and a file of
  // theirs that does not exist yet. Both must stay as they are.
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_TRUE(TestSupport::GiveToNobody(theirs.string()));
  const fs::path home = dir_.path() / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::owner_all);
  const fs::path theirHome = dir_.path() / "their home";
  fs::create_directory(theirHome);
  ASSERT_TRUE(TestSupport::GiveToNobody(theirHome.string()));

  // The environment: "-" leaves TMPDIR or XDG_RUNTIME_DIR unset; "passwd"
  // leaves HOME unset, with a private home at the user database's place.
  struct Place {
    const char* name;
    std::string tmpdir, runtime, home;
    // Where the entry goes (a shell word), and the cause that the C line
    // names for each kind of entry; "" where the update is applied.
    std::string at;
    std::map<std::string, std::string> causes;
  };
  const std::string runtimeDir = runtime().string();
  const std::string mutexesInRuntime = runtimeDir + "/watchdog-mutex";
  const std::string mutexesInHome = home.string() + "/.cache/watchdog-mutex";
  const std::string mutexesInTmp = "/tmp/watchdog-mutex-" + uid;
  auto directoryCauses = [](const std::string& directory) {
    const std::string quoted = "the mutex directory \"" + directory + "\"";
    return std::map<std::string, std::string>{
        {"file", quoted + " is not a directory"},
        {"link", quoted + " is a symbolic link"},
        {"fifo", quoted + " is not a directory"},
        {"folder", quoted + " belongs to another user (uid 65534)"}};
  };
  auto lockFileCauses = [&](const std::string& directory) {
    const std::string quoted = "the lock file \"" + directory + "/" + lockFile + "\"";
    return std::map<std::string, std::string>{
        {"file", quoted + " belongs to another user (uid 65534)"},
        {"link", quoted + " is a symbolic link"},
        {"fifo", quoted + " is not a regular file"},
        {"folder", quoted + " can't be opened: Is a directory"}};
  };
  const std::map<std::string, std::string> applied;
  const Place places[] = {
      {"the old lock file in TMPDIR", "/tmp/shared", runtimeDir, home.string(),
       "/tmp/shared/" + lockFile, applied},
      {"the old lock file in /tmp, TMPDIR unset", "-", runtimeDir, home.string(),
       "/tmp/" + lockFile, applied},
      {"XDG_RUNTIME_DIR itself", "-", "/tmp/their-runtime", home.string(), "/tmp/their-runtime",
       applied},
      {"the mutex directory in XDG_RUNTIME_DIR", "-", runtimeDir, home.string(), mutexesInRuntime,
       directoryCauses(mutexesInRuntime)},
      {"the lock file in XDG_RUNTIME_DIR", "-", runtimeDir, home.string(),
       mutexesInRuntime + "/" + lockFile, lockFileCauses(mutexesInRuntime)},
      {"the writer mutex in XDG_RUNTIME_DIR",
       "-",
       runtimeDir,
       home.string(),
       mutexesInRuntime + "/" + writerMutex,
       {{"file", ""},
        {"link", "QtLockedFile::lock(): CreateMutex failed: Too many levels of symbolic links"},
        {"fifo", ""},
        {"folder", "QtLockedFile::lock(): CreateMutex failed: Is a directory"}}},
      {"the mutex directory in HOME, XDG_RUNTIME_DIR unset", "-", "-", home.string(), mutexesInHome,
       directoryCauses(mutexesInHome)},
      {"the lock file in HOME, XDG_RUNTIME_DIR unset", "-", "-", home.string(),
       mutexesInHome + "/" + lockFile, lockFileCauses(mutexesInHome)},
      {"the mutex directory in /tmp, HOME another user's", "-", "-", theirHome.string(),
       mutexesInTmp, directoryCauses(mutexesInTmp)},
      {"the mutex directory in /tmp, HOME unset", "-", "-", "passwd", mutexesInTmp, applied},
  };
  const std::map<std::string, std::string> plants = {
      {"file", "touch \"$at\""},
      {"link", "ln -s '" + theirs.string() + "/planted' \"$at\""},
      {"fifo", "mkfifo \"$at\""},
      {"folder", "mkdir -m 0700 \"$at\""},
  };
  for (const Place& place : places) {
    for (const auto& [kind, plant] : plants) {
      SCOPED_TRACE(std::string(place.name) + ": " + kind);
      ResetInstallation();
      StageUpdate();
      fs::remove_all(runtime() / "watchdog-mutex");
      fs::remove_all(home / ".cache");
      // The entry's parents are made as the watchdog would make them, then
      // the entry, given to the other user.
      std::string script = "set -e; mount -t tmpfs tmpfs /tmp; mkdir -m 1777 /tmp/shared; at='" +
                           place.at + "'; mkdir -p -m 0700 \"$(dirname \"$at\")\"; " + plant +
                           "; chown -h 65534:65534 \"$at\"; ";
      if (place.home == "passwd") {
        script += "mount -t tmpfs -o mode=0700 tmpfs \"$(getent passwd " + uid +
                  " | cut -d: -f6)\"; unset HOME; ";
      }
      script += "exec '" + watchdog().string() + "'";
      TestSupport::ChildOptions options;
      options.input = LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
      options.unsetEnv = {"TMPDIR", "XDG_RUNTIME_DIR", "HOME", "TK_LAUNCHER_PRIVATE_LOGS",
                          "TK_LAUNCHER_DEBUG_LOGS"};
      if (place.tmpdir != "-") options.setEnv["TMPDIR"] = place.tmpdir;
      if (place.runtime != "-") options.setEnv["XDG_RUNTIME_DIR"] = place.runtime;
      if (place.home != "passwd") options.setEnv["HOME"] = place.home;
      options.arguments = {"-m", "--propagation", "private", "sh", "-c", script};
      const auto result = TestSupport::RunChild("/usr/bin/unshare", options);
      const std::string log = TheLog();
      const auto cause = place.causes.find(kind);
      if (cause == place.causes.end() || cause->second.empty()) {
        EXPECT_EQ(result.exitCode, 0) << result.err << log;
        EXPECT_NE(log.find(" m: FINALIZE IS DONE!\n"), std::string::npos) << log;
        EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
      } else {
        EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode << result.err << log;
        EXPECT_NE(
            log.find(" C: The single-instance lock can't be acquired: " + cause->second + "\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
      }
      EXPECT_TRUE(fs::is_empty(theirs)) << "a link was followed";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only the option names are read from the narrow arguments: on Windows they
  // are in the ANSI code page, and a path in them may not convert.
  if (argc >= 2 && std::string(argv[1]).rfind("--as-", 0) == 0) return RunHelper(argc, argv);
  QCoreApplication app(argc, argv);
  g_self = fs::path(FromQString(QCoreApplication::applicationFilePath()));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
