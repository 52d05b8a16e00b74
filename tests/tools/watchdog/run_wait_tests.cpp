// What the watchdog waits for, end to end: the launcher's executable or its
// process, a file that another process holds, and a launcher that can never
// be opened, which is not waited for.
#include "RunSequenceFixture.h"

namespace RunSequenceTests {
namespace {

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
  EXPECT_EQ(StartsOnceAllHaveEnded(1),
            std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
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
  holder.start(QString::fromStdString(TestSupport::SelfProgram().string()),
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

// A launcher run by an interpreter holds no executable of its own: the
// hand-over names its process, and the watchdog waits for that to end.
TEST_F(RunSequenceTest, TheLauncherProcessIsWaitedForAndATimeOutNamesIt) {
  StageUpdate();
  TestSupport::ChildOptions holdOptions;
  holdOptions.arguments = {"--as-launcher", "hold", "1500"};
  const fs::path interpreter = dir_.path() / Platform::ExecutableFileName("interpreter");
  fs::copy_file(TestSupport::SelfProgram(), interpreter);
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
    EXPECT_EQ(StartsOnceAllHaveEnded(1),
              std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
  }

  RemoveOnceFree(starts());
  RemoveOnceFree(logs());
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
  EXPECT_EQ(StartsOnceAllHaveEnded(1),
            std::vector<std::string>{StartLine(RunResult::Outcome::FailedBeforeUpdate)});
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  stuck.Kill();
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

}  // namespace
}  // namespace RunSequenceTests
