// The watchdog executable end to end, with real processes: the launcher that
// holds its executable, the hand-over on standard input, the lock, the
// finalize and the restart.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/GlobalLock.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/LockIdentifier.h"
#include "support/TempDir.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

fs::path g_self;

// Helper modes of this binary when it plays the launcher:
//   --as-launcher hold <ms>      runs for <ms> milliseconds, then exits
//   --as-launcher record ...     writes its arguments and working directory
//                                to restarted.txt beside its executable
//   --as-lock-holder <ms>        takes the watchdog's lock and keeps it
int RunHelper(int argc, char** argv) {
  const std::string role = argv[1];
  if (role == "--as-launcher" && argc >= 4 && std::string(argv[2]) == "hold") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    return 0;
  }
  if (role == "--as-launcher") {
    std::ostringstream record;
    for (int i = 1; i < argc; ++i) record << '[' << argv[i] << "]\n";
    record << "cwd=" << fs::current_path().string() << '\n';
    TestSupport::WriteFileAtomically(fs::system_complete(argv[0]).parent_path() / "restarted.txt",
                                     record.str());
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

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watchdog's log goes to ../logs beside the program, and its lock
    // file into the temporary directory: both stay inside this test's dir.
    fs::create_directories(watchdogDir());
    fs::create_symlink(WATCHDOG_EXE, watchdogDir() / "watchdog");
    fs::create_directories(tmp());
    fs::create_directories(install());
    fs::copy_file(g_self, launcher());
    fs::permissions(launcher(), fs::owner_all);
  }

  fs::path watchdogDir() const { return dir_.path() / "wd" / "bin"; }
  fs::path install() const { return dir_.path() / "install"; }
  fs::path staging() const { return install() / "update_tmp"; }
  fs::path launcher() const { return install() / "launcher"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }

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

  TestSupport::ChildResult RunWatchdog(const std::string& input) {
    TestSupport::ChildOptions options;
    options.input = input;
    options.setEnv = {{"TMPDIR", tmp().string()}};
    options.unsetEnv = {"TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS"};
    return TestSupport::RunChild(watchdogDir() / "watchdog", options);
  }

  std::string TheLog() const {
    const fs::path logs = dir_.path() / "wd" / "logs";
    std::string all;
    if (!fs::exists(logs)) return all;
    for (const auto& entry : fs::directory_iterator(logs)) {
      EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                   std::regex(R"(\d{8}T\d{6}_watchdog\.txt)")));
      all += ReadFile(entry.path());
    }
    return all;
  }

  TestSupport::TempDir dir_;
};

TEST_F(RunSequenceTest, EmptyInputEndsWithCriticalLineAndNothingStarted) {
  StageUpdate();
  const auto result = RunWatchdog("");
  EXPECT_EQ(result.exitCode, 214);
  const std::string log = TheLog();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\(main\) [0-9:.]{12} C: .*\n)"))) << log;
  EXPECT_NE(log.find("unrecognized XML syntax"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

TEST_F(RunSequenceTest, EmptyExecPathIsAFailedCheckBeforeAnyWait) {
  StageUpdate();
  PatchSystem::WatchDogInfo info = Info({});
  info.parentProcess.execPath.clear();
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(info));
  EXPECT_EQ(result.exitCode, 214);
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
  EXPECT_EQ(result.exitCode, 214);
  EXPECT_NE(
      TheLog().find("std::exception::what: File \"" + launcher().string() + "\" doesn't exist"),
      std::string::npos)
      << TheLog();
  EXPECT_TRUE(fs::exists(staging()));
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

  ASSERT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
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
      " d: " + (dir_.path() / "wd" / "bin" / ".." / "logs").string() + "\n",
      " d: Read watchdog info\n",
      " d: <?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n",
      " m: Start waiting for processes to finish: { \"" + launcher().string() + "\" }\n",
      " m: There is no processes { \"" + launcher().string() + "\" } in memory\n",
      " d: Global lock " + std::string(TestSupport::kWatchdogLockIdentifier) +
          " acquired successfully\n",
      " m: Finalize selfupdate files\n",
      " m: FINALIZE IS DONE!\n",
      " m: Start parent process\n",
      " m: Process { '" + launcher().string() + "' WorkDir: '" + dir_.path().string() +
          "' Arguments: { --as-launcher | record | two words | Grüße |  } } started\n",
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
}

TEST_F(RunSequenceTest, AReaderOfItsOutputThatGoesAwayDoesNotStopTheJob) {
  // The watchdog inherits its streams from a launcher that exits at once; a
  // pipe whose reader went with it must not end the run half-way.
  StageUpdate();
  TestSupport::ChildOptions options;
  options.setEnv = {{"TMPDIR", tmp().string()}};
  options.input = LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
  // In the child, just before the watchdog starts: its standard output and
  // error become a pipe whose reader is already gone, and the broken-pipe
  // signal gets its default action (QProcess ignores it in this process, and
  // an ignored signal would stay ignored in the child).
  options.beforeStart = [](QProcess& process) {
    process.setChildProcessModifier([] {
      int ends[2];
      if (pipe(ends) != 0) _exit(90);
      close(ends[0]);
      dup2(ends[1], STDOUT_FILENO);
      dup2(ends[1], STDERR_FILENO);
      close(ends[1]);
      std::signal(SIGPIPE, SIG_DFL);
    });
  };
  const TestSupport::ChildResult result =
      TestSupport::RunChild(watchdogDir() / "watchdog", options);

  ASSERT_TRUE(result.started);
  ASSERT_FALSE(result.timedOut);
  EXPECT_FALSE(result.crashed);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(20)));
  EXPECT_EQ(TestSupport::ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_NE(TheLog().find(" m: Exit watchdog\n"), std::string::npos);
}

TEST_F(RunSequenceTest, SecondInstanceStopsBeforeFinalizing) {
  StageUpdate();
  TestSupport::ChildOptions holderOptions;
  holderOptions.arguments = {"--as-lock-holder", "20000"};
  holderOptions.setEnv = {{"TMPDIR", tmp().string()}};
  TestSupport::ChildProcess lockHolder(g_self, holderOptions);
  ASSERT_EQ(lockHolder.ReadLine(), "locked");

  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({})));
  lockHolder.Kill();

  EXPECT_EQ(result.exitCode, 214);
  const std::string log = TheLog();
  EXPECT_NE(log.find(" W: Global lock " + std::string(TestSupport::kWatchdogLockIdentifier) +
                     " can't be acquired. Another running application instance was detected.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" C: Another running application instance was detected\n"), std::string::npos);
  EXPECT_EQ(log.find("Finalize selfupdate files"), std::string::npos);
  EXPECT_TRUE(fs::exists(staging() / "data" / "a.txt"));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::system_complete(argv[0]);
  if (argc >= 2 && std::string(argv[1]).rfind("--as-", 0) == 0) return RunHelper(argc, argv);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
