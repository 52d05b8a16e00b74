// The launcher's side of the hand-over, with a real process standing in for
// the watchdog.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/Executable.h"
#include "MainLogic/Platform/ProcessInfo.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace {

// Set once at the start of main, before a test runs. Tests copy this file under the name
// "fake-watchdog" or start it with a helper argument, so one binary serves as test runner, as
// watchdog and as launcher.
fs::path g_self;

// Stands in for the watchdog: reads all of its standard input slowly, after
// its parent has gone on, and leaves what it read next to its executable,
// with the hand-over's variables of its environment in "received.env".
int RunFakeWatchdog(char** argv) {
  // Nothing reads the pipe during this time, so a large document has to wait for its reader
  // without being cut short.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::cin >> std::noskipws;
  // Reading stops only at the end of the input, so the writing end must be closed after the
  // document. If it stayed open, received.xml would never be written and the test waiting for it
  // would run into its time limit.
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  // One line for each variable in this fixed order, with "(unset)" where the variable doesn't
  // exist. The tests compare the whole text, so a change of order or wording here has to be made
  // in their expected strings too.
  std::string env;
  for (const char* name : {RunResult::kRestartOnFailureVariable, RunResult::kLauncherPidVariable,
                           RunResult::kHandOverVariable})
    env += std::string(name) + "=" + Platform::ReadEnvironmentVariable(name).value_or("(unset)") +
           "\n";
  // Written before received.xml: the test that waits for the document reads this file straight
  // afterwards, without waiting again. The directory comes from argv[0], so each copy of the fake
  // reports next to itself.
  TestSupport::WriteFileAtomically(fs::path(argv[0]).parent_path() / "received.env", env);
  TestSupport::WriteFileAtomically(fs::path(argv[0]).parent_path() / "received.xml", input);
  return 0;
}

// An installation with an update staged in "update_tmp": a file replaced,
// one deleted.
struct Staged {
  // The root lies one level above the installation, so a test can name places outside the
  // installation, such as "elsewhere.txt" or "mine", that are still inside the temporary
  // directory.
  TestSupport::TempDir dir;
  fs::path install() const { return dir.path() / "game"; }
  // Staging lies inside the installation and its result lies beside it, as
  // game/update_tmp.watchdog-result. The result therefore outlives the removal of the staging
  // directory.
  fs::path staging() const { return install() / "update_tmp"; }

  // Creates only the files. The record is left to the test, which calls StagePatchRecord itself
  // and can change files or record first.
  Staged() {
    TestSupport::WriteFile(install() / "data.txt", "old");
    TestSupport::WriteFile(install() / "old.txt", "old");
    TestSupport::WriteFile(staging() / "data.txt", "new");
  }

  // Gives a new record at each call, with both paths naming the installation. It lists only the
  // deletion of old.txt; the replacement of data.txt follows from the file lying in staging.
  PatchSystem::FinalizePatchData Record() const {
    PatchSystem::FinalizePatchData record;
    record.targetDirName = record.finalizeTo = install().string();
    record.forDelete = {"old.txt"};
    return record;
  }

  // In spite of its name, sWatchDogDir carries the staging directory. The launcher named here is
  // never created, which is enough because the fake watchdog doesn't start it.
  PatchSystem::WatchDogInfo Info() const {
    PatchSystem::WatchDogInfo info;
    info.sWatchDogDir = staging().string();
    info.parentProcess.execPath = (install() / "launcher").string();
    info.parentProcess.workDir = install().string();
    return info;
  }

  // Replaces the result beside the staging directory. A failure counts as the first in a row,
  // which keeps these tests clear of the refusal that comes at three.
  void WriteResult(RunResult::Outcome outcome) const {
    RunResult::Result result;
    result.outcome = outcome;
    result.reason = "the reason";
    result.stagingDir = staging().string();
    result.failuresInARow = RunResult::IsFailure(outcome) ? 1 : 0;
    RunResult::Write(RunResult::ResultFilePath(staging()), result);
  }
};

// Follows one document the whole way: staged, handed over through the pipe, written down by the
// fake and parsed again.
TEST(LauncherKit, HandsTheDocumentToADetachedWatchdog) {
  Staged staged;
  LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
  // The stage reserves the result's place, which reads as no result yet.
  const fs::path resultFile = RunResult::ResultFilePath(staged.staging());
  // The reserved file has its full size from the start, so its existence says nothing about an
  // outcome. Only Read tells whether there is one.
  EXPECT_EQ(fs::file_size(resultFile), RunResult::kReservedSize);
  EXPECT_FALSE(RunResult::Read(resultFile));
  // With the reserved file gone, the size check at the end of this test can pass only if the
  // hand-over made the file again.
  fs::remove(resultFile);
  TestSupport::TempDir dir;
  const fs::path fake = dir.path() / "bin" / Platform::ExecutableFileName("fake-watchdog");
  fs::create_directories(fake.parent_path());
  fs::copy_file(g_self, fake);

  PatchSystem::WatchDogInfo info = staged.Info();
  // Spaces, angle brackets, an ampersand and quotes would break the document or change the
  // argument if they were not escaped. The comparison after parsing shows that they come back
  // unchanged.
  info.parentProcess.arguments = {"--profile", "Player <One> & \"Two\""};
  // A document larger than a pipe's buffer arrives whole as well.
  info.parentProcess.arguments.push_back(std::string(200000, 'x'));

  const auto start = std::chrono::steady_clock::now();
  LauncherKit::HandOverToWatchdog(fake, info);
  // The hand-over does not wait for the watchdog to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(
      TestSupport::WaitForFile(dir.path() / "bin" / "received.xml", std::chrono::seconds(20)));
  const std::string received = TestSupport::ReadFile(dir.path() / "bin" / "received.xml");
  // The text is compared first and then what it means: equal text shows that the pipe lost
  // nothing, and parsing shows that the escaping can be undone.
  EXPECT_EQ(received, LauncherKit::WatchDogInfoDocument(info));
  const PatchSystem::WatchDogInfo back = ReadWatchDogInfo(received);
  EXPECT_EQ(back.sWatchDogDir, info.sWatchDogDir);
  EXPECT_EQ(back.parentProcess.arguments, info.parentProcess.arguments);
  // By default the watchdog is asked to start the launcher again after a
  // failure too, and to wait for this process; this process's own
  // environment is as it was.
  const std::int64_t self = Platform::CurrentProcessId();
  // The launcher is named as number, colon, start mark: process 4242 with mark 987 would read
  // "4242:987". If the system gives no mark, value() throws and the test fails.
  EXPECT_EQ(TestSupport::ReadFile(dir.path() / "bin" / "received.env"),
            std::string(RunResult::kRestartOnFailureVariable) + "=1\n" +
                RunResult::kLauncherPidVariable + "=" + std::to_string(self) + ":" +
                std::to_string(Platform::ProcessStartMark(self).value()) + "\n" +
                RunResult::kHandOverVariable + "=" + RunResult::kHandOverChecked + "\n");
  // A variable left set here would reach the later tests in this process, and the children that
  // inherit its environment.
  EXPECT_FALSE(Platform::ReadEnvironmentVariable(RunResult::kRestartOnFailureVariable));
  EXPECT_FALSE(Platform::ReadEnvironmentVariable(RunResult::kLauncherPidVariable));
  EXPECT_FALSE(Platform::ReadEnvironmentVariable(RunResult::kHandOverVariable));
  // The hand-over reserves the place where the stage did not.
  EXPECT_EQ(fs::file_size(resultFile), RunResult::kReservedSize);
}

// Sets variables of this process's environment for one scope.
class ScopedVariables {
 public:
  // Takes the variables with their temporary values, where an empty optional stands for a variable
  // that is not set. Give each name only once: values are put back from first to last, so a second
  // entry for a name would restore what the first had set.
  ScopedVariables(std::initializer_list<std::pair<const char*, std::optional<std::string>>> set) {
    for (const auto& [name, value] : set) {
      // The old value has to be read before the new one is written, or the destructor would put
      // back the temporary value.
      saved_.emplace_back(name, Platform::ReadEnvironmentVariable(name));
      Platform::WriteEnvironmentVariable(name, value);
    }
  }
  // A copy would restore the same variables a second time, at the end of its own life.
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) Platform::WriteEnvironmentVariable(name, value);
  }

 private:
  // Holds the names as plain pointers without owning them, so they must outlive this object, as
  // the constants passed by the tests do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The launcher that the watchdog started again after a failure at this
// staging directory can't hand the stage over again at once, unless asked
// to retry; nor can any start once the failures in a row reach the limit.
TEST(LauncherKit, AHandOverThatWouldRepeatAFailureIsRefusedUnlessAskedToRetry) {
  struct Row {
    const char* name;
    std::optional<std::string> outcome;  // WATCHDOG_OUTCOME
    bool thisStaging;                    // WATCHDOG_RESULT_FILE names this stage's result
    int failuresInARow;                  // of the last result (0: none)
    const char* refusal;                 // "" when handed over
  };
  // The immediate refusal needs both variables to fit: "rolled-back" with this stage's result file
  // is refused, and the same outcome with another stage's file goes through. The limit needs
  // neither: two failures in a row pass and three are refused, with no variable set.
  const Row rows[] = {
      {"started by the player", std::nullopt, false, 0, ""},
      {"after success", "applied", true, 0, ""},
      {"after failed-before-update here", "failed-before-update", true, 1,
       "has just failed to apply the update"},
      {"after rolled-back here", "rolled-back", true, 1, "has just failed"},
      {"after partly-applied here", "partly-applied", true, 1, "has just failed"},
      {"after a failure at another stage", "rolled-back", false, 1, ""},
      {"a later start, two failures in a row", std::nullopt, false, 2, ""},
      {"a later start, three failures in a row", std::nullopt, false, 3,
       "The last 3 attempts at the update"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Staged staged;
    LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
    // The stored outcome is the same in each row that has one, so the rows differ by the
    // environment and by the count. Zero leaves the place as the stage reserved it, with no result
    // to read.
    if (row.failuresInARow > 0) {
      RunResult::Result result;
      result.outcome = RunResult::Outcome::FailedBeforeUpdate;
      result.reason = "no space";
      result.stagingDir = staged.staging().string();
      result.failuresInARow = row.failuresInARow;
      RunResult::Write(RunResult::ResultFilePath(staged.staging()), result);
    }
    // For another stage only the path is made up; no result is written there.
    const fs::path resultFile = row.thisStaging
                                    ? RunResult::ResultFilePath(staged.staging())
                                    : RunResult::ResultFilePath(staged.dir.path() / "other");
    // Without an outcome both variables are removed, so values that the test run itself was
    // started with can't decide a row. The old values return at the end of each pass.
    const ScopedVariables environment(
        {{RunResult::kOutcomeVariable, row.outcome},
         {RunResult::kResultFileVariable,
          row.outcome ? std::optional<std::string>(resultFile.string()) : std::nullopt}});
    // Both endings are checked: coming back is right only for a row with an empty refusal, and
    // being refused only for a row with a text. An exception of another type leaves the test and
    // fails it.
    try {
      LauncherKit::CheckHandOver(staged.Info());
      EXPECT_STREQ(row.refusal, "") << "handed over";
    } catch (const LauncherKit::HandOverRefused& error) {
      // Needed beside the search below, because an empty text is found in any message and an
      // unexpected refusal would pass unnoticed.
      EXPECT_STRNE(row.refusal, "") << error.what();
      EXPECT_NE(std::string(error.what()).find(row.refusal), std::string::npos) << error.what();
    }
    LauncherKit::HandOverOptions retry;
    // Asking to retry lifts both kinds of refusal, the one right after a failure and the one at
    // the limit, and changes nothing for rows that were not refused.
    retry.retryRefused = true;
    EXPECT_NO_THROW(LauncherKit::CheckHandOver(staged.Info(), retry));
  }
}

// The watchdog is told which processes to wait for, each with the mark of
// its start, so that a number given meanwhile to another process is not
// waited for.
TEST(LauncherKit, TheProcessesToWaitForTravelWithTheirStartMarks) {
  Staged staged;
  LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
  const std::int64_t self = Platform::CurrentProcessId();
  // A launcher of our own making, running until we let it go: the test's
  // own parent may be no process that the system tells of (a Linux program
  // that started the test under Wine).
  TestSupport::ChildOptions waiting;
  waiting.arguments = {"--wait-for-end-of-input"};
  // The open input is what keeps this child alive. With its input closed it would end at once, and
  // its start mark might no longer be there to read.
  waiting.closeInput = false;
  TestSupport::ChildProcess launcher(g_self, waiting);
  ASSERT_TRUE(launcher.Started());
  const std::int64_t launcherPid = launcher.Pid();
  // Asks the system for the mark at the moment of the call, so the process must be running when
  // the rows are built.
  const auto withMark = [](std::int64_t pid) {
    return std::to_string(pid) + ":" + std::to_string(Platform::ProcessStartMark(pid).value());
  };
  struct Row {
    const char* name;
    std::optional<std::int64_t> launcherPid;
    std::vector<std::int64_t> alsoWaitFor;
    std::string expected;
  };
  // No value means the calling process, while 0 means no process and leaves the variable out
  // altogether. The launcher comes first and the others follow after commas, in the form
  // "12:345,67:890".
  const Row rows[] = {
      {"this process", std::nullopt, {}, withMark(self)},
      {"the launcher and its shell",
       launcherPid,
       {self},
       withMark(launcherPid) + "," + withMark(self)},
      {"none", 0, {}, "(unset)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that a received.env from the row before can't be taken for
    // this one's.
    TestSupport::TempDir dir;
    const fs::path fake = dir.path() / Platform::ExecutableFileName("fake-watchdog");
    fs::copy_file(g_self, fake);
    LauncherKit::HandOverOptions options;
    options.launcherPid = row.launcherPid;
    options.alsoWaitFor = row.alsoWaitFor;
    LauncherKit::HandOverToWatchdog(fake, staged.Info(), options);
    ASSERT_TRUE(TestSupport::WaitForFile(dir.path() / "received.env", std::chrono::seconds(20)));
    EXPECT_EQ(TestSupport::ReadFile(dir.path() / "received.env"),
              std::string(RunResult::kRestartOnFailureVariable) + "=1\n" +
                  RunResult::kLauncherPidVariable + "=" + row.expected + "\n" +
                  RunResult::kHandOverVariable + "=" + RunResult::kHandOverChecked + "\n");
  }
  // Ends the helper's reading and with it the process, which then exits with 0.
  launcher.CloseInput();
  EXPECT_EQ(launcher.Finish(20000).exitCode, 0);
}

// The stage itself is valid, so what fails is the start of the program. That gives ExecError and
// not HandOverRefused, which lets a caller tell the two apart.
TEST(LauncherKit, MissingWatchdogIsAnExecError) {
  Staged staged;
  LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
  EXPECT_THROW(LauncherKit::HandOverToWatchdog(staged.dir.path() / "no-watchdog", staged.Info()),
               Process::ExecError);
}

TEST(LauncherKit, StagedRecordReadsBack) {
  Staged staged;
  PatchSystem::FinalizePatchData record = staged.Record();
  record.versions.entries.push_back({"client", 3});
  LauncherKit::StagePatchRecord(staged.staging(), record);
  const auto back = LoadObjectFromFile<PatchSystem::FinalizePatchData>(
      LauncherKit::PatchRecordPath(staged.staging()));
  EXPECT_EQ(back.finalizeTo, staged.install().string());
  EXPECT_EQ(back.forDelete, record.forDelete);
  // Must stop the test when the list is empty, since front() on an empty vector is undefined.
  ASSERT_EQ(back.versions.entries.size(), 1u);
  EXPECT_EQ(back.versions.entries.front().version, 3);
}

// What the watchdog would refuse is refused while the launcher can still
// say so, and the staging directory and its record stay as they were.
TEST(LauncherKit, StageRefusesWhatTheWatchdogWouldRefuseAndTouchesNothing) {
  struct Row {
    const char* name;
    // Spoils one thing after a good stage: the files on disk, the record, or the staging path
    // passed on. The Staged object is const, but its directories can still be changed.
    std::function<void(const Staged&, PatchSystem::FinalizePatchData&, fs::path&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"staging is the destination",
       [](const Staged& s, PatchSystem::FinalizePatchData& r, fs::path&) {
         r.targetDirName = r.finalizeTo = s.staging().string();
       },
       "is the destination"},
      {"staging contains the destination",
       [](const Staged& s, PatchSystem::FinalizePatchData& r, fs::path&) {
         // The folder is created so that the refusal is about where the destination lies and not
         // about its being missing.
         fs::create_directories(s.staging() / "inner");
         r.targetDirName = r.finalizeTo = (s.staging() / "inner").string();
       },
       "or contains it"},
      {"delete name ..",
       [](const Staged&, PatchSystem::FinalizePatchData& r, fs::path&) { r.forDelete = {".."}; },
       "\"..\""},
      {"delete name .",
       [](const Staged&, PatchSystem::FinalizePatchData& r, fs::path&) { r.forDelete = {"."}; },
       "\".\""},
      {"delete name a/../../x",
       [](const Staged&, PatchSystem::FinalizePatchData& r, fs::path&) {
         // Taken from the installation, this goes into a, back to game, then above it to x, so it
         // ends outside although it begins with an ordinary name.
         r.forDelete = {"a/../../x"};
       },
       "\"a/../../x\""},
      {"delete name elsewhere, absolute",
       [](const Staged& s, PatchSystem::FinalizePatchData& r, fs::path&) {
         // No such file is created: the path alone is enough for the refusal.
         r.forDelete = {(s.dir.path() / "elsewhere.txt").string()};
       },
       "lies outside"},
      {"finalize to a folder that holds no staged update",
       [](const Staged& s, PatchSystem::FinalizePatchData& r, fs::path&) {
         fs::create_directories(s.dir.path() / "mine");
         // Only finalizeTo moves, to an existing empty folder, while targetDirName still names the
         // installation.
         r.finalizeTo = (s.dir.path() / "mine").string();
       },
       "nor a staged update"},
      {"empty update",
       [](const Staged& s, PatchSystem::FinalizePatchData& r, fs::path&) {
         // Both halves are needed, because a deletion alone already makes an update that is not
         // empty.
         fs::remove(s.staging() / "data.txt");
         r.forDelete.clear();
       },
       "holds no file and the update deletes nothing"},
      {"missing staging directory",
       [](const Staged& s, PatchSystem::FinalizePatchData&, fs::path& staging) {
         staging = s.dir.path() / "nowhere";
       },
       "does not exist"},
      {"missing destination",
       [](const Staged& s, PatchSystem::FinalizePatchData& r, fs::path&) {
         r.targetDirName = r.finalizeTo = (s.dir.path() / "nowhere").string();
       },
       "is not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Staged staged;
    // An earlier stage, and a result of it, that a refusal must leave alone.
    LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
    // Written after the stage, since staging drops an earlier result.
    staged.WriteResult(RunResult::Outcome::FailedBeforeUpdate);
    PatchSystem::FinalizePatchData record = staged.Record();
    fs::path staging = staged.staging();
    row.change(staged, record, staging);
    // Taken after the row's own change, so that any difference found later comes from the refused
    // call.
    const auto before = TestSupport::SnapshotTree(staged.dir.path());
    try {
      LauncherKit::StagePatchRecord(staging, record);
      // Only records a failure and throws nothing, so the handler below doesn't catch it.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
    // The comparison covers the whole temporary directory, and so also the installation and the
    // result beside the staging directory.
    EXPECT_TRUE(TestSupport::SnapshotTree(staged.dir.path()) == before);
  }
}

TEST(LauncherKit, StagingAnewForgetsWhatAnEarlierFinalizeLeftThere) {
  Staged staged;
  const fs::path recordDir = LauncherKit::PatchRecordPath(staged.staging()).parent_path();
  fs::create_directories(recordDir / "backup" / "deleted");
  for (const fs::path& leftover : {recordDir / "journal", recordDir / "backup" / "deleted" / "0",
                                   recordDir / "deletions_done", recordDir / "applied"}) {
    TestSupport::WriteFile(leftover, "left by an earlier update");
  }
  LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
  std::vector<std::string> left;
  // The top level is enough: anything left deeper down would show as "backup" in the list.
  for (fs::directory_iterator it(recordDir), end; it != end; ++it)
    left.push_back(it->path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  // The record and the manifest of what this stage staged.
  EXPECT_EQ(left, (std::vector<std::string>{"manifest", "patch_info.xml"}));
}

// The same empty update that is refused by default, here carrying only a version entry.
TEST(LauncherKit, AnEmptyUpdateIsStagedWhenAskedFor) {
  Staged staged;
  fs::remove(staged.staging() / "data.txt");
  PatchSystem::FinalizePatchData record = staged.Record();
  record.forDelete.clear();
  record.versions.entries.push_back({"client", 2});
  LauncherKit::StageOptions options;
  options.allowEmpty = true;
  LauncherKit::StagePatchRecord(staged.staging(), record, options);
  EXPECT_TRUE(fs::exists(LauncherKit::PatchRecordPath(staged.staging())));
}

TEST(LauncherKit, TheStatusSaysWhatBecameOfTheUpdateInOneCall) {
  using State = LauncherKit::UpdateStatus::State;
  struct Row {
    const char* name;
    bool staged;
    std::optional<RunResult::Outcome> last;
    State state;
    // The staged files are moved out, their folders left empty, as the
    // watchdog leaves them until it has made the update durable.
    bool movedOut = false;
    // The staging directory is gone, as after a successful update, or
    // was never there.
    bool removed = false;
    // The expected answer, apart from "removed": after an applied update the directory may be gone
    // without counting as missing, while without any result it does count.
    bool stagingMissing = false;
  };
  // The last values of a row are movedOut, removed and stagingMissing, in that order. With a
  // record and the outcome Applied, the staged file decides: gone means nothing is pending,
  // present means a new update is. After PartlyApplied the state stays a failure even with the
  // files gone.
  const Row rows[] = {
      {"nothing at all", false, std::nullopt, State::NothingPending},
      {"staged, never tried", true, std::nullopt, State::Pending},
      {"applied", false, RunResult::Outcome::Applied, State::NothingPending},
      {"applied, the record not yet removed", true, RunResult::Outcome::Applied,
       State::NothingPending, true},
      {"applied, but staged files are back", true, RunResult::Outcome::Applied, State::Pending},
      {"refused", true, RunResult::Outcome::Refused, State::LastAttemptFailed},
      {"partly applied", true, RunResult::Outcome::PartlyApplied, State::LastAttemptFailed},
      {"partly applied, files moved out", true, RunResult::Outcome::PartlyApplied,
       State::LastAttemptFailed, true},
      {"failed before", true, RunResult::Outcome::FailedBeforeUpdate, State::LastAttemptFailed},
      {"applied, the staging directory removed", false, RunResult::Outcome::Applied,
       State::NothingPending, false, true},
      {"no staging directory and no result", false, std::nullopt, State::NothingPending, false,
       true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Staged staged;
    // Empty folders are there in each row, to show that they don't count as staged files.
    fs::create_directories(staged.staging() / "empty" / "folder");
    // Rows without a record still have the data.txt that Staged created, and "nothing at all"
    // shows that such a file alone is not a pending update.
    if (row.staged) LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
    // Has to follow the stage, which would otherwise forget this result.
    if (row.last) staged.WriteResult(*row.last);
    if (row.movedOut) fs::remove(staged.staging() / "data.txt");
    // Takes the record and the files away but not the result, which lies beside the directory.
    if (row.removed) fs::remove_all(staged.staging());
    const LauncherKit::UpdateStatus status = LauncherKit::QueryUpdateStatus(staged.staging());
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.stagingMissing, row.stagingMissing);
    EXPECT_EQ(status.resultFile, staged.install() / "update_tmp.watchdog-result");
    // Stops here on a mismatch, because the outcome is read through the optional next.
    ASSERT_EQ(status.lastResult.has_value(), row.last.has_value());
    if (row.last) {
      EXPECT_EQ(status.lastResult->outcome, *row.last);
    }
  }
}

TEST(LauncherKit, AStageRefusedOnceIsHandedOverAgainOnlyWhenAskedTo) {
  Staged staged;
  LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
  // A refusal holds without any variable in the environment and after a single attempt, unlike the
  // other failures.
  staged.WriteResult(RunResult::Outcome::Refused);
  try {
    LauncherKit::CheckHandOver(staged.Info());
    ADD_FAILURE() << "handed over";
  } catch (const LauncherKit::HandOverRefused& error) {
    // The message carries the reason stored in the result, so a launcher can show why the update
    // was turned down.
    EXPECT_NE(std::string(error.what()).find("was refused: the reason"), std::string::npos)
        << error.what();
  }
  LauncherKit::HandOverOptions retry;
  retry.retryRefused = true;
  EXPECT_NO_THROW(LauncherKit::CheckHandOver(staged.Info(), retry));
  // Other failures may pass: they are handed over again.
  staged.WriteResult(RunResult::Outcome::FailedBeforeUpdate);
  EXPECT_NO_THROW(LauncherKit::CheckHandOver(staged.Info()));
  // Staging anew forgets the refusal.
  staged.WriteResult(RunResult::Outcome::Refused);
  LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
  EXPECT_NO_THROW(LauncherKit::CheckHandOver(staged.Info()));
}

TEST(LauncherKit, AHandOverWithoutALauncherToStartIsRefused) {
  Staged staged;
  LauncherKit::StagePatchRecord(staged.staging(), staged.Record());
  PatchSystem::WatchDogInfo info = staged.Info();
  info.parentProcess.execPath.clear();
  try {
    // The watchdog doesn't exist either, yet the error is the refusal and not ExecError: the
    // launcher's path is checked before anything is started.
    LauncherKit::HandOverToWatchdog(staged.dir.path() / "no-watchdog", info);
    ADD_FAILURE() << "handed over";
  } catch (const LauncherKit::HandOverRefused& error) {
    EXPECT_NE(std::string(error.what()).find("executable path is empty"), std::string::npos);
  }
}

// A launcher without an application object still describes itself.
TEST(LauncherKit, TheDefaultRecordNamesTheExecutableWithoutAnApplicationObject) {
  TestSupport::ChildOptions options;
  options.arguments = {"--print-exec-path"};
  const auto result = TestSupport::RunChild(g_self, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Makes sure there is more than the line end, which the next statement cuts off.
  ASSERT_GT(result.out.size(), 1u);
  // Compares the files themselves and not the spelling of their paths, which may differ.
  EXPECT_TRUE(fs::equivalent(fs::path(result.out.substr(0, result.out.size() - 1)), g_self))
      << result.out;
}

}  // namespace

// Picks the role first and reaches Qt and the tests only when no helper role applies.
int main(int argc, char** argv) {
  // Made absolute against the current directory, so that the path also holds for copying and for
  // starting children.
  g_self = fs::system_complete(argv[0]);
  // This role is chosen by file name and not by argument. The stem leaves out an extension such as
  // .exe, so the same test works on each platform.
  if (fs::path(argv[0]).stem() == "fake-watchdog") return RunFakeWatchdog(argv);
  if (argc == 2 && std::string(argv[1]) == "--wait-for-end-of-input") {
    // The largest count means no limit, so this returns only at the end of the input.
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    return 0;
  }
  // Has to stay above the application object, or the default record would no longer be tried
  // without one.
  if (argc == 2 && std::string(argv[1]) == "--print-exec-path") {
    std::cout << PatchSystem::WatchDogInfo().parentProcess.execPath << std::endl;
    return 0;
  }
  // Lives until main returns, so it is there for the whole test run.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
