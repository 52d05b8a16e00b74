// The outcome of a run and the launcher's restart, end to end: refused,
// rolled back, not made durable or applied by an earlier run, the result
// says so, and the launcher comes back once when asked to (or, handed over
// at every start, at most three times in a row).
#include "RunSequenceFixture.h"

namespace RunSequenceTests {
namespace {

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
  EXPECT_EQ(StartsOnceAllHaveEnded(1),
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
  EXPECT_TRUE(StartsOnceAllHaveEnded(0).empty());
  EXPECT_EQ(TheLog().find("Start parent process"), std::string::npos);
}

// A file operation fails half-way through the update, after the delete list
// has been applied: the move of the old data/a.txt out of the way or of the
// new one into its place. Every change is put back, and the launcher comes
// back once to learn it. A preloaded library fails the move. Where an open
// file blocks its replacement (Windows), a process holding the file can't
// stand in for that fault: the pre-flight finds the holder, waits for it
// and, when it holds on, refuses the update before its first change.
TEST_F(RunSequenceTest, ARollbackBringsTheLauncherBackOnceWithTheInstallationAsItWas) {
  if (Platform::OpenFileBlocksReplace()) {
    GTEST_SKIP() << "no fault library here to fail a move half-way, and a held file is refused "
                    "by the pre-flight before any change";
  }
  StageUpdate();
  auto before = TestSupport::SnapshotTree(install());
  const fs::path report = tmp() / "fault-report.txt";
  std::map<std::string, std::string> env = TestSupport::PreloadEnvironment(FAULT_SHIM);
  env[RunResult::kRestartOnFailureVariable] = "1";
  // The first rename into data/ is the staged a.txt's move.
  env["FAULT_ROOT"] = (install() / "data").string();
  env["FAULT_KIND"] = "rename";
  env["FAULT_AT"] = "1";
  env["FAULT_REPORT"] = report.string();
  const auto result =
      RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})), env);
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_NE(ReadFile(report).find("injected 1"), std::string::npos) << ReadFile(report);
  EXPECT_EQ(StartsOnceAllHaveEnded(1),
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
  // The preloaded library's EIO.
  EXPECT_EQ(rolledBack.reasonCode, "io-error");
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
  EXPECT_EQ(StartsOnceAllHaveEnded(1),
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
  EXPECT_EQ(StartsOnceAllHaveEnded(2),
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
  TestSupport::ChildProcess lockHolder(TestSupport::SelfProgram(), holderOptions);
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
  const std::vector<std::string> starts = StartsOnceAllHaveEnded(3);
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
    RemoveOnceFree(starts());
    RemoveOnceFree(logs());
    StageUpdate();
    const std::string document =
        LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "record"}));
    ASSERT_EQ(RunWatchdogAskingForRestart(document).exitCode, 0) << TheLog();
    ASSERT_EQ(StartsOnceAllHaveEnded(1).size(), 1u);
    RunResult::Result stopped = TheResult();
    stopped.outcome = row.outcome;
    stopped.interrupted = row.interrupted;
    RunResult::Write(resultFile(), stopped);
    RemoveOnceFree(starts());
    RemoveOnceFree(logs());

    const auto rerun = RunWatchdogAskingForRestart(document);
    EXPECT_EQ(rerun.exitCode, 0) << TheLog();
    EXPECT_NE(TheLog().find(" m: The update was applied by an earlier run; only its clean-up is "
                            "left\n"),
              std::string::npos)
        << TheLog();
    EXPECT_EQ(StartsOnceAllHaveEnded(1),
              std::vector<std::string>{StartLine(RunResult::Outcome::Applied)});
    const RunResult::Result applied = TheResult();
    EXPECT_EQ(applied.outcome, RunResult::Outcome::Applied);
    EXPECT_EQ(applied.attempt, 2);
    EXPECT_FALSE(applied.interrupted);
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  }
}

}  // namespace
}  // namespace RunSequenceTests
