// Whole self-updates as players' machines see them: the sample launcher,
// folders and arguments in any letters, the hand-over command, a launcher
// written as a shell script, a full disk, a reader of the watchdog's output
// that goes away, and the logs folder that games share with the watchdog.
#include "RunSequenceFixture.h"

namespace RunSequenceTests {
namespace {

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
  reader.start(QString::fromStdString(TestSupport::SelfProgram().string()),
               {"--as-launcher", "hold", "0"});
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
  const auto started = TestSupport::RunChild(TestSupport::SelfProgram(), start);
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
  TestSupport::ChildProcess lockHolder(TestSupport::SelfProgram(), holderOptions);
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
    // Room for the programs that the installation holds (an instrumented
    // build's take hundreds of megabytes) and 160 MB besides, which the
    // test fills but for a few kilobytes before each run.
    std::uintmax_t programs = 0;
    for (const fs::path& program :
         {fs::path(WATCHDOG_EXE), fs::path(WATCHDOG_HANDOVER_EXE), TestSupport::SelfProgram()}) {
      programs += fs::file_size(program);
    }
    const std::string size = "size=" + std::to_string((programs >> 20) + 160) + "m";
    const std::string failure = TestSupport::MountTmpfs(install().string(), size);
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

}  // namespace
}  // namespace RunSequenceTests
