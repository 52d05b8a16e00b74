// What an update may touch, end to end with the real watchdog and
// watchdog-handover: nothing outside its installation, however a name to
// delete is spelled; no folder but the installation or a staged update of
// it; and, for a staging directory reached through a link, nothing of its
// journal or backups left anywhere.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TreeSnapshot.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

class UpdateBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install() / "watchdog");
    fs::copy_file(WATCHDOG_EXE, watchdog());
    fs::copy_file(TestSupport::SelfProgram(), launcher());
    fs::permissions(launcher(), fs::owner_all);
    fs::create_directories(tmp());
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::owner_all);
    WriteFile(install() / "data" / "a.txt", "old a");
    WriteFile(install() / "obsolete.txt", "old");
    WriteFile(outside() / "precious.txt", "precious");
    WriteFile(outside() / "tree" / "t.txt", "t");
    WriteFile(staging() / "data" / "a.txt", "new a");
  }

  fs::path install() const { return dir_.path() / "Grüße Spiel"; }
  fs::path watchdog() const {
    return install() / "watchdog" / Platform::ExecutableFileName("watchdog");
  }
  fs::path launcher() const { return install() / Platform::ExecutableFileName("launcher"); }
  fs::path staging() const { return install() / "update_tmp"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }

  // `watchdog-handover stage` run as a launcher runs it.
  TestSupport::ChildResult Stage(const std::vector<std::string>& options) const {
    TestSupport::ChildOptions child;
    child.arguments = {"stage", staging().string(), "--destination", install().string()};
    child.arguments.insert(child.arguments.end(), options.begin(), options.end());
    return TestSupport::RunChild(WATCHDOG_HANDOVER_EXE, child);
  }

  // Writes the record as a launcher without the kit would (the kit refuses
  // the records below).
  void WriteRecord(const std::string& finalizeTo, const std::set<std::string>& forDelete) const {
    PatchSystem::FinalizePatchData record;
    record.targetDirName = install().string();
    record.finalizeTo = finalizeTo;
    record.forDelete = forDelete;
    record.versions.entries.push_back({"client", 2});
    fs::create_directories(LauncherKit::PatchRecordPath(staging()).parent_path());
    SaveObjectToFile(LauncherKit::PatchRecordPath(staging()), record,
                     PatchSystem::kPatchRecordRoot);
  }

  // The real watchdog handed the staging directory `stagingDir`.
  TestSupport::ChildResult RunWatchdog(const fs::path& stagingDir) const {
    PatchSystem::WatchDogInfo info;
    info.sWatchDogDir = stagingDir.string();
    info.parentProcess.execPath = launcher().string();
    info.parentProcess.workDir = dir_.path().string();
    info.parentProcess.arguments = {"--as-launcher"};
    TestSupport::ChildOptions options;
    options.tempDir = tmp();
    options.setEnv = {{"XDG_RUNTIME_DIR", runtime().string()}};
    options.unsetEnv = {"TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS",
                        RunResult::kRestartOnFailureVariable, RunResult::kLauncherPidVariable};
    options.input = LauncherKit::WatchDogInfoDocument(info);
    return TestSupport::RunChild(watchdog(), options);
  }

  // Everything in the test's folder but what any run writes (the log, the
  // result, the lock's folders) and the programs, which nothing changes.
  std::map<std::string, TestSupport::TreeEntry> Everything() const {
    std::map<std::string, TestSupport::TreeEntry> all;
    for (const fs::path& top : {install(), outside(), dir_.path() / "downloads",
                                dir_.path() / "my folder", dir_.path() / "next update"}) {
      if (!fs::exists(top)) continue;
      for (const auto& [path, entry] : TestSupport::SnapshotTree(top)) {
        const std::string name = top.filename().string() + "/" + path;
        if (name.rfind("Grüße Spiel/logs", 0) == 0 ||
            name == "Grüße Spiel/update_tmp.watchdog-result" ||
            name == "Grüße Spiel/update_tmp.watchdog-lock" ||
            name.rfind("Grüße Spiel/watchdog", 0) == 0 ||
            name == "Grüße Spiel/" + launcher().filename().string())
          continue;
        all[name] = entry;
      }
    }
    return all;
  }

  // A refusal that names `text`, with nothing but the record and the
  // result touched.
  void ExpectRefusedByTheWatchdog(const std::string& text) const {
    const auto before = Everything();
    const TestSupport::ChildResult run = RunWatchdog(staging());
    EXPECT_TRUE(TestSupport::IsCriticalExit(run.exitCode)) << run.exitCode << run.err;
    const std::optional<RunResult::Result> result =
        RunResult::Read(RunResult::ResultFilePath(staging()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, RunResult::Outcome::Refused);
    EXPECT_NE(result->reason.find(text), std::string::npos) << result->reason;
    EXPECT_TRUE(Everything() == before);
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
    EXPECT_EQ(ReadFile(install() / "obsolete.txt"), "old");
    EXPECT_EQ(ReadFile(outside() / "precious.txt"), "precious");
  }

  TestSupport::TempDir dir_;
};

TEST_F(UpdateBoundsTest, ANameToDeleteOutsideTheInstallationIsRefusedHoweverItIsSpelled) {
  const bool links = TestSupport::SymlinksAvailable();
  if (links) fs::create_directory_symlink(outside(), install() / "away");
  struct Row {
    const char* what;
    std::string name;
    bool needsLinks = false;
  };
  // Every spelling is refused on every system: on POSIX a name that
  // Windows would read as leaving is refused too.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"the destination as \".\"", "."},
      {"the destination as an absolute path", install().string()},
      {"a folder that holds the destination", dir_.path().string()},
      {"the root", "/"},
      {"the root of a drive", "C:\\"},
      {"an absolute file elsewhere", (outside() / "precious.txt").string()},
      {"an absolute folder elsewhere", outside().string()},
      {"relative to a drive", "C:precious.txt"},
      {"relative to the root", "\\outside\\precious.txt"},
      {"a server's share", "\\\\server\\share\\precious.txt"},
      {"a device path", "\\\\?\\C:\\outside\\precious.txt"},
      {"the device namespace", "\\\\.\\C:\\outside"},
      {"the object namespace", "\\??\\C:\\outside"},
      {"a parent", "../outside/precious.txt"},
      {"a parent, Windows' way", "..\\outside\\precious.txt"},
      {"a parent after a folder", "data/../../outside"},
      {"a parent that comes back", "data/../obsolete.txt"},
      {"an element of dots", "...\\outside"},
      {"through a link", "away/precious.txt", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": \"" + row.name + "\"");
    if (row.needsLinks && !links) continue;
    const auto before = Everything();
    const TestSupport::ChildResult staged =
        Stage({"--delete", "obsolete.txt", "--delete=" + row.name});
    // An empty name is a mistake of the command line.
    EXPECT_EQ(staged.exitCode, row.name.empty() ? 2 : 1) << staged.err;
    if (!row.name.empty()) {
      EXPECT_NE(staged.err.find("\"" + row.name + "\""), std::string::npos) << staged.err;
    }
    EXPECT_TRUE(Everything() == before);

    WriteRecord(install().string(), {"obsolete.txt", row.name});
    ExpectRefusedByTheWatchdog("the name \"" + row.name + "\" to delete ");
    fs::remove_all(LauncherKit::PatchRecordPath(staging()).parent_path());
  }
}

TEST_F(UpdateBoundsTest, AnUpdateIsAppliedOnlyToTheInstallationOrAStagedUpdateOfIt) {
  const fs::path mine = dir_.path() / "my folder";
  const fs::path other = dir_.path() / "other update";
  WriteFile(mine / "data" / "a.txt", "mine");
  WriteFile(other / "x.txt", "x");
  PatchSystem::FinalizePatchData otherRecord;
  otherRecord.targetDirName = otherRecord.finalizeTo = (dir_.path() / "other game").string();
  fs::create_directories(LauncherKit::PatchRecordPath(other).parent_path());
  SaveObjectToFile(LauncherKit::PatchRecordPath(other), otherRecord, PatchSystem::kPatchRecordRoot);
  const struct {
    const char* what;
    fs::path folder;
  } rows[] = {{"a folder of the user's", mine}, {"a staged update of another installation", other}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = Everything();
    const TestSupport::ChildResult staged = Stage({"--finalize-to", row.folder.string()});
    EXPECT_EQ(staged.exitCode, 1) << staged.err;
    EXPECT_NE(staged.err.find("\"" + row.folder.string() + "\""), std::string::npos) << staged.err;
    EXPECT_TRUE(Everything() == before);

    WriteRecord(row.folder.string(), {"obsolete.txt"});
    ExpectRefusedByTheWatchdog("\"" + row.folder.string() + "\"");
    EXPECT_EQ(ReadFile(mine / "data" / "a.txt"), "mine");
    fs::remove_all(LauncherKit::PatchRecordPath(staging()).parent_path());
  }

  // A staged update of the same installation takes this one in.
  const fs::path next = dir_.path() / "next update";
  WriteFile(next / "y.txt", "y");
  PatchSystem::FinalizePatchData nextRecord;
  nextRecord.targetDirName = nextRecord.finalizeTo = install().string();
  fs::create_directories(LauncherKit::PatchRecordPath(next).parent_path());
  SaveObjectToFile(LauncherKit::PatchRecordPath(next), nextRecord, PatchSystem::kPatchRecordRoot);
  const TestSupport::ChildResult staged =
      Stage({"--finalize-to", next.string(), "--delete", "obsolete.txt"});
  ASSERT_EQ(staged.exitCode, 0) << staged.err;
  const TestSupport::ChildResult run = RunWatchdog(staging());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(next / "data" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  EXPECT_EQ(LoadObjectFromFile<PatchSystem::FinalizePatchData>(LauncherKit::PatchRecordPath(next))
                .forDelete,
            std::set<std::string>{"obsolete.txt"});
}

// The staging directory is a link to a folder on another disk, as a
// launcher that keeps its downloads there has it: the update is applied
// from that folder, and the folder and the link go, with the journal and
// every backup, as a staging directory that is a folder does.
TEST_F(UpdateBoundsTest, AStagingDirectoryGivenAsALinkLeavesNothingBehind) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  const fs::path downloads = dir_.path() / "downloads";
  const fs::path real = downloads / "update_tmp";
  fs::create_directories(downloads);
  fs::rename(staging(), real);
  fs::create_directory_symlink(real, staging());
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install().string();
  record.forDelete = {"obsolete.txt"};
  LauncherKit::StagePatchRecord(staging(), record);

  const TestSupport::ChildResult run = RunWatchdog(staging());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
  const std::optional<RunResult::Result> result =
      RunResult::Read(RunResult::ResultFilePath(staging()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, RunResult::Outcome::Applied);
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
  // Only the lock of the folder the link led to stays there, as the lock of
  // any staging directory stays beside it.
  std::vector<std::string> left;
  for (fs::directory_iterator it(downloads), end; it != end; ++it) {
    left.push_back(it->path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"update_tmp.watchdog-lock"});
  for (const auto& [path, entry] : Everything()) {
    EXPECT_EQ(path.find(PatchSystem::kPatchRecordDir), std::string::npos) << path;
    EXPECT_NE(entry.value, "old") << path << " is a backup";
  }
}

// The launcher that the watchdog starts again ("--as-launcher"): nothing to
// do.
const TestSupport::HelperRolesOf kRoles([](int argc, char** argv) -> std::optional<int> {
  if (argc >= 2 && std::string(argv[1]).rfind("--as-", 0) == 0) return 0;
  return std::nullopt;
});

}  // namespace
