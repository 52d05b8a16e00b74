// The real watchdog checks a staged update against its signed manifest
// before its first change: a signed update is applied, and every kind of
// tampering after the stage is refused with nothing touched, the result
// naming the file that differs.
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Platform/Executable.h"
#include "MainLogic/Verify/TrustedKeys.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SignedUpdate.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

// Runs the watchdog as a child process on a small installation and judges it by its exit code, its
// result file and the files on disk. Install comes first in each test, because it puts the
// programs in place and writes the key file that StageSigned reads back. Staging then fills the
// staging directory, RunWatchdog hands that directory over, and TheResult reads the result file
// kept beside it. There is no SetUp, so each test chooses its own key text and may call Install
// again to start over in the same directory.
class VerifiedUpdateTest : public ::testing::Test {
 protected:
  fs::path install() const { return dir_.path() / "install"; }
  fs::path watchdogDir() const { return install() / "watchdog"; }
  fs::path watchdog() const { return watchdogDir() / Platform::ExecutableFileName("watchdog"); }
  fs::path launcher() const { return install() / Platform::ExecutableFileName("launcher"); }
  fs::path staging() const { return install() / "update_tmp"; }
  fs::path publisher() const { return dir_.path() / "publisher"; }

  // A fresh installation whose watchdog trusts `trustedKeys` (none: no
  // key file), and the signed update staged as the kit stages it.
  void Install(const std::string& trustedKeys) {
    // The watchdog is copied once: a copy per row would cost more than the
    // row's run.
    if (!fs::exists(watchdog())) {
      fs::create_directories(watchdogDir());
      fs::copy_file(WATCHDOG_EXE, watchdog());
      fs::copy_file(EXIT_ZERO_EXE, launcher());
      fs::permissions(launcher(), fs::owner_all);
    }
    // The old result has to go too, or a run that wrote none would be judged by the one before it.
    // The key file is removed so that an empty `trustedKeys` really leaves none behind. Entries
    // that do not exist yet are no error for remove_all.
    for (const fs::path& entry :
         {install() / "data", install() / "new folder", install() / "obsolete.txt",
          install() / "keep.txt", staging(), RunResult::ResultFilePath(staging()),
          watchdogDir() / Verify::kTrustedKeysFile}) {
      fs::remove_all(entry);
    }
    if (!trustedKeys.empty()) WriteFile(watchdogDir() / Verify::kTrustedKeysFile, trustedKeys);
    WriteFile(install() / "data" / "a.txt", "old a");
    WriteFile(install() / "obsolete.txt", "old");
    WriteFile(install() / "keep.txt", "keep");
  }

  // Needs Install first, since the keys come from the watchdog's directory. The publisher's
  // documents lie outside the installation, so they never show up in the snapshots that Installed
  // takes.
  void StageSigned(const TestSupport::Signatures& made) {
    TestSupport::WriteSignedUpdateTree(staging());
    WriteFile(publisher() / "manifest", TestSupport::kSignedManifest);
    WriteFile(publisher() / "manifest.minisig", made.publisher);
    PatchSystem::FinalizePatchData record;
    record.targetDirName = record.finalizeTo = install().string();
    LauncherKit::StageOptions options;
    options.manifest = publisher() / "manifest";
    options.signature = publisher() / "manifest.minisig";
    options.trustedKeys = Verify::LoadTrustedKeys(watchdogDir()).keys;
    // The record names nothing to delete by itself, yet ExpectApplied wants obsolete.txt gone: the
    // name has to come from the manifest, and before the record is staged.
    LauncherKit::TakeNamesFromManifest(*options.manifest, &record);
    LauncherKit::StagePatchRecord(staging(), record, options);
  }

  // The hand-over document goes in on standard input. The two variables are removed so that values
  // in the environment of the test program cannot reach the run.
  TestSupport::ChildResult RunWatchdog() {
    PatchSystem::WatchDogInfo info;
    info.sWatchDogDir = staging().string();
    info.parentProcess.execPath = launcher().string();
    info.parentProcess.workDir = install().string();
    TestSupport::ChildOptions options;
    options.input = LauncherKit::WatchDogInfoDocument(info);
    options.tempDir = dir_.path();
    options.unsetEnv = {RunResult::kRestartOnFailureVariable, RunResult::kLauncherPidVariable};
    return TestSupport::RunChild(watchdog(), options);
  }

  // The installed files, without the staging directory, the watchdog, its
  // logs and the run's result.
  std::map<std::string, TestSupport::TreeEntry> Installed() const {
    std::map<std::string, TestSupport::TreeEntry> files = TestSupport::SnapshotTree(install());
    for (auto it = files.begin(); it != files.end();) {
      // A path without "/" gives npos, and substr then keeps the whole name: "data/a.txt" becomes
      // "data", "keep.txt" stays as it is. Names are compared whole, which is why the result file
      // needs its own entry beside "update_tmp".
      const std::string top = it->first.substr(0, it->first.find('/'));
      const bool ours = top == "update_tmp" || top == "logs" || top == "watchdog" ||
                        top == "update_tmp.watchdog-result";
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = ours ? files.erase(it) : std::next(it);
    }
    return files;
  }

  // ASSERT_TRUE cannot be used in a function that returns a value. A missing result is therefore
  // recorded as a failure and a default one returned, which lets the caller's checks go on without
  // reading an empty optional.
  RunResult::Result TheResult() const {
    const auto result = RunResult::Read(RunResult::ResultFilePath(staging()));
    EXPECT_TRUE(result);
    return result.value_or(RunResult::Result());
  }

  // Covers the three kinds of change: a file replaced, a file added in a new folder and a file
  // deleted. `verification` is the exact text expected in the result, "signed" or "integrity-only"
  // here.
  void ExpectApplied(const char* verification) {
    const TestSupport::ChildResult run = RunWatchdog();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TheResult().outcome, RunResult::Outcome::Applied);
    EXPECT_EQ(TheResult().verification, verification);
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(install() / "new folder" / "b.txt"), "new b");
    EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
  }

  // GoogleTest builds a new fixture for each test, so only the repeated Install calls within one
  // test share this directory.
  TestSupport::TempDir dir_;
};

TEST_F(VerifiedUpdateTest, ASignedUpdateIsAppliedAndEveryTamperingIsRefusedUntouched) {
  const TestSupport::Signatures made = TestSupport::RecordedSignatures();
  Install(made.publisherKey);
  StageSigned(made);
  // The untouched update goes first: it shows that the setup is applied when nothing is wrong, so
  // the refusals below come from the row's change.
  ExpectApplied("signed");

  for (const TestSupport::Tampering& row : TestSupport::TamperingTable()) {
    SCOPED_TRACE(row.name);
    Install(made.publisherKey);
    StageSigned(made);
    // The change comes after the stage and before both snapshots, so they already contain it and
    // any later difference is the watchdog's doing.
    row.change(staging(), made);
    const auto installed = Installed();
    const auto staged = TestSupport::SnapshotTree(staging());
    const TestSupport::ChildResult run = RunWatchdog();
    EXPECT_TRUE(TestSupport::IsCriticalExit(run.exitCode)) << run.exitCode;
    const RunResult::Result result = TheResult();
    EXPECT_EQ(result.outcome, RunResult::Outcome::Refused);
    EXPECT_NE(result.reason.find("The update is not the one that was published"), std::string::npos)
        << result.reason;
    EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
    // The rows join names with "/", which Windows paths show as "\\".
    const std::string subject = row.subject(staging()).make_preferred().string();
    EXPECT_NE(result.reason.find(subject), std::string::npos) << result.reason;
    EXPECT_EQ(result.reasonCode, "invalid-update");
    EXPECT_EQ(fs::path(result.path).make_preferred().string(), subject);
    EXPECT_TRUE(Installed() == installed);
    // A refusal leaves the staging directory as it was too, with the tampered content still in it.
    EXPECT_TRUE(TestSupport::SnapshotTree(staging()) == staged);
  }
}

// With no key file the check rests on the manifest made at the stage, so it detects later changes
// but says nothing about who published the files.
TEST_F(VerifiedUpdateTest, WithoutAKeyTheStagesOwnManifestCatchesWhatChangedSinceTheStage) {
  Install("");
  TestSupport::WriteSignedUpdateTree(staging());
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  record.forDelete = {"obsolete.txt"};
  LauncherKit::StagePatchRecord(staging(), record);
  // The kit wrote the manifest of what it staged.
  EXPECT_TRUE(fs::exists(Verify::StagedDocuments(staging()).manifest));
  WriteFile(staging() / "new folder" / "b.txt", "quarantined");
  const TestSupport::ChildResult refused = RunWatchdog();
  EXPECT_TRUE(TestSupport::IsCriticalExit(refused.exitCode)) << refused.exitCode;
  EXPECT_EQ(TheResult().outcome, RunResult::Outcome::Refused);
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");

  LauncherKit::StagePatchRecord(staging(), record);
  WriteFile(staging() / "new folder" / "b.txt", "new b");
  // The stage has to be repeated after the write: the one just before it was made while b.txt
  // still held "quarantined".
  LauncherKit::StagePatchRecord(staging(), record);
  ExpectApplied("integrity-only");
}

// The text is not empty, so Install writes it out as the key file. The reason must mention
// "trusted-keys", which tells this refusal from one with another cause.
TEST_F(VerifiedUpdateTest, AKeyFileThatDoesNotReadRefusesRatherThanTrustingNone) {
  Install("untrusted comment: a key cut short\nRWREYdLqQUeJyvlfiy0nGN4q\n");
  TestSupport::WriteSignedUpdateTree(staging());
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  fs::create_directories(PatchSystem::PatchRecordPath(staging()).parent_path());
  SaveObjectToFile(PatchSystem::PatchRecordPath(staging()), record, PatchSystem::kPatchRecordRoot);
  const TestSupport::ChildResult run = RunWatchdog();
  EXPECT_TRUE(TestSupport::IsCriticalExit(run.exitCode)) << run.exitCode;
  EXPECT_EQ(TheResult().outcome, RunResult::Outcome::Refused);
  EXPECT_NE(TheResult().reason.find("trusted-keys"), std::string::npos) << TheResult().reason;
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

}  // namespace
