// The watchdog's locks, end to end: the single-instance lock of the session
// and the lock of each staging directory, held by other watchdogs (waited
// for, named, or the run fails with the holder's name), planted entries at
// the lock's places, and two watchdogs on one update, which is applied once.
#include "RunSequenceFixture.h"

namespace RunSequenceTests {
namespace {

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
    TestSupport::ChildProcess lockHolder(TestSupport::SelfProgram(), holderOptions);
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

// How the environments of two watchdogs on one staging directory differ.
enum class Difference { TemporaryDirectories, RuntimeDirectory, Home };

const char* NameOf(Difference difference) {
  switch (difference) {
    case Difference::TemporaryDirectories:
      return "OtherTemporaryDirectories";
    case Difference::RuntimeDirectory:
      return "RuntimeDirectorySetAndUnset";
    case Difference::Home:
      break;
  }
  return "HomeSetAndUnset";
}

void PrintTo(Difference difference, std::ostream* out) { *out << NameOf(difference); }

class TwoWatchdogsTest : public RunSequenceTest,
                         public ::testing::WithParamInterface<Difference> {};

TEST_P(TwoWatchdogsTest, StartedTogetherTheyApplyTheUpdateOnce) {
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
  {
    const Row& row = rows[static_cast<int>(GetParam())];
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

INSTANTIATE_TEST_SUITE_P(RunSequenceTest, TwoWatchdogsTest,
                         ::testing::Values(Difference::TemporaryDirectories,
                                           Difference::RuntimeDirectory, Difference::Home),
                         [](const ::testing::TestParamInfo<Difference>& info) {
                           return std::string(NameOf(info.param));
                         });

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
      : process_(TestSupport::SelfProgram(), WithRole(role, staging, std::move(options))) {}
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
    EXPECT_EQ(StartsOnceAllHaveEnded(1),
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
    EXPECT_TRUE(StartsOnceAllHaveEnded(0).empty());
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
    EXPECT_TRUE(fs::exists(LauncherKit::PatchRecordPath(staging())));
  }
}

TEST_F(RunSequenceTest, ALockHeldByAnotherWatchdogBringsTheLauncherBack) {
  StageUpdate();
  TestSupport::ChildOptions holderOptions = LockTakerOptions(tmp());
  holderOptions.arguments = {"--as-lock-holder", "20000"};
  TestSupport::ChildProcess lockHolder(TestSupport::SelfProgram(), holderOptions);
  ASSERT_EQ(lockHolder.ReadLine(), "locked");
  const auto result =
      RunWatchdogAskingForRestart(LauncherKit::WatchDogInfoDocument(Info({"--as-launcher", "x"})));
  const std::vector<std::string> starts = StartsOnceAllHaveEnded(1);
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
}  // namespace RunSequenceTests
