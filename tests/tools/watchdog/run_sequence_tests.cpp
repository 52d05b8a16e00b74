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
#include "MainLogic/Misc/Conversions.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/PatchManifest.h"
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
//   --as-lock-holder <ms>        takes the watchdog's lock and keeps it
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
    fs::copy_file(WATCHDOG_EXE, watchdog());
    fs::create_directories(tmp());
    // The lock's files lie in the user's runtime directory: one of this
    // test's own, closed to others as a runtime directory is.
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::owner_all);
    fs::create_directories(install());
    fs::copy_file(g_self, launcher());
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
    fs::copy_file(g_self, launcher());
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
  // Two hand-overs of one staging directory, each watchdog with a temporary
  // directory of its own, as launchers and sandboxes set them per process.
  // Both wait for the same launcher and so set off together when it exits.
  // Whichever takes the lock applies the update; the other is refused by
  // the lock or, if it comes after the first has finished, finds no update
  // left but the result of the first. Either way the update is applied once
  // and whole: the file it deletes and adds again is there with its new
  // content.
  const int rounds = 20;
  int refusedByTheLock = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ResetInstallation();
    StageUpdate();
    PatchSystem::FinalizePatchData record;
    record.targetDirName = record.finalizeTo = install().string();
    record.forDelete = {"obsolete.txt", "data/a.txt"};
    record.versions.entries.push_back({"client", 2});
    LauncherKit::StagePatchRecord(staging(), record);

    TestSupport::ChildOptions holdOptions;
    holdOptions.arguments = {"--as-launcher", "hold", "1000"};
    TestSupport::ChildProcess running(launcher(), holdOptions);
    ASSERT_TRUE(running.Started());
    const std::string document =
        LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> watchdogs;
    for (const char* temp : {"tmp one", "tmp two"}) {
      fs::create_directories(dir_.path() / temp);
      TestSupport::ChildOptions options = LockTakerOptions(dir_.path() / temp);
      options.input = document;
      watchdogs.push_back(std::make_unique<TestSupport::ChildProcess>(watchdog(), options));
    }
    running.Finish(30000);
    std::vector<TestSupport::ChildResult> results;
    for (auto& process : watchdogs) results.push_back(process->Finish(60000));

    const std::string log = TheLog();
    const int applied = static_cast<int>(
        std::count_if(results.begin(), results.end(),
                      [](const TestSupport::ChildResult& result) { return result.exitCode == 0; }));
    // One that comes after the first has finished finds the update applied
    // by its result and only starts the launcher.
    std::size_t appliedBefore = 0;
    for (std::size_t at = log.find(kAppliedBefore); at != std::string::npos;
         at = log.find(kAppliedBefore, at + 1)) {
      ++appliedBefore;
    }
    EXPECT_EQ(applied, 1 + static_cast<int>(appliedBefore)) << log;
    std::size_t done = 0;
    for (std::size_t at = log.find(" m: FINALIZE IS DONE!\n"); at != std::string::npos;
         at = log.find(" m: FINALIZE IS DONE!\n", at + 1)) {
      ++done;
    }
    EXPECT_EQ(done, 1u) << log;
    for (const auto& result : results) {
      EXPECT_TRUE(result.started && !result.timedOut)
          << "started " << result.started << ", timed out " << result.timedOut << log;
      EXPECT_TRUE(result.exitCode == 0 || IsCriticalExit(result.exitCode))
          << result.exitCode << log;
    }
    if (log.find(" C: Another running application instance was detected\n") != std::string::npos)
      ++refusedByTheLock;

    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
    EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_NE(ReadFile(install() / "versions.xml").find("client"), std::string::npos);
    // The one restart has happened before the next round empties the place.
    if (applied >= 1) {
      EXPECT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
    }
  }
  std::cout << refusedByTheLock << " of " << rounds
            << " rounds ended with the second watchdog refused by the lock\n";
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
                     "lies outside \"" +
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
  const auto before = TestSupport::SnapshotTree(install());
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
  // added only its log, its result and what the launcher wrote.
  auto after = TestSupport::SnapshotTree(install());
  for (auto it = after.begin(); it != after.end();) {
    const std::string top = it->first.substr(0, it->first.find('/'));
    const bool added = top == "logs" || top == resultFile().filename().string() ||
                       top == "starts.txt" || top == "restarted.txt";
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

  // A new stage starts the count again.
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  LauncherKit::StagePatchRecord(staging(), record);
  EXPECT_FALSE(fs::exists(resultFile()));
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
  // lock file and its writer mutex.
  const fs::path mutexes = runtime() / "watchdog-mutex";
  const std::set<std::string> expected = {
      LockFileName(),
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
