// An update that cannot be applied whole is refused before anything is
// touched: real faults (another file system, immutable folders, paths over
// the system's limit, delete names that climb out), each checked against a
// snapshot of the installation and of the staged directory. Also the real
// causes of a missing record and of a full disk, and the rerun after an
// interrupted clean-up.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/FinalizePreflight.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/VolumeChecks.h"
#include "PatcherTestSupport.h"
#include "support/LogCapture.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using PatcherTest::Build;
using PatcherTest::Expected;
using PatcherTest::ImmutableDirectory;
using PatcherTest::Join;
using PatcherTest::Snapshot;
using PatcherTest::Tree;
using PatchSystem::FinalizePatchData;

namespace {

// The checks below set permission bits and make links.
bool kFilesHavePermissionBitsOrLinks() {
  return Platform::kFilesHavePermissionBits && TestSupport::SymlinksAvailable();
}

const Tree kInstalled = {{'f', "launcher", "old launcher"},
                         {'f', "data/a.txt", "old a"},
                         {'f', "obsolete.txt", "old"},
                         {'f', "plugins/gone.dll", "gone"}};
const Tree kStaged = {{'f', "launcher", "new launcher"},
                      {'f', "data/a.txt", "new a"},
                      {'f', "levels/deep/l.dat", "level"}};

class PreflightTest : public ::testing::Test {
 protected:
  fs::path install() const { return dir_.path() / "install"; }
  fs::path staged() const { return dir_.path() / "update_tmp"; }

  // Builds the installation and the staged update below the given roots and
  // writes the staged record.
  void Stage(const fs::path& installRoot, const fs::path& stagedRoot,
             std::set<std::string> forDelete = {"obsolete.txt", "plugins"}) {
    Build(installRoot, kInstalled);
    Build(stagedRoot, kStaged);
    FinalizePatchData record;
    record.finalizeTo = record.targetDirName = installRoot.string();
    record.forDelete = std::move(forDelete);
    record.versions.entries.push_back({"client", 3});
    fs::create_directories(PatchSystem::PatchRecordPath(stagedRoot).parent_path());
    SaveObjectToFile(PatchSystem::PatchRecordPath(stagedRoot), record, "finalize_data");
  }

  // Finalize's failure as Boost's diagnostic text; empty when it succeeds.
  static std::string FinalizeFailure(const fs::path& stagedRoot) {
    try {
      FinalizePatchData::Finalize(stagedRoot);
    } catch (const PatchSystem::FinalizeError&) {
      return boost::current_exception_diagnostic_information();
    }
    return "";
  }

  // Runs Finalize, expects it to be refused with `reason` in the diagnostic
  // text, and expects both trees exactly as they were.
  void ExpectRefusedUntouched(const fs::path& installRoot, const fs::path& stagedRoot,
                              const std::string& reason) {
    const std::set<std::string> installBefore = Snapshot(installRoot);
    const std::set<std::string> stagedBefore = Snapshot(stagedRoot);
    const std::string failure = FinalizeFailure(stagedRoot);
    EXPECT_NE(failure.find("The update can't be applied whole: "), std::string::npos) << failure;
    EXPECT_NE(failure.find(reason), std::string::npos) << failure;
    EXPECT_EQ(Snapshot(installRoot), installBefore) << Join(Snapshot(installRoot));
    EXPECT_EQ(Snapshot(stagedRoot), stagedBefore) << Join(Snapshot(stagedRoot));
  }

  // Runs the pre-flight of the staged update in a child of this test that
  // runs as nobody (uid 65534), with the test's folder given to nobody
  // except `keptByRoot`; the child's output. The child must be refused. The
  // caller has skipped unless IsSuperuser and SetprivAvailable.
  std::string PreflightAsNobody(const fs::path& keptByRoot) {
    const std::string chown = "chown -R 65534:65534 '" + dir_.path().string() + "' && chown 0:0 '" +
                              keptByRoot.string() + "'";
    EXPECT_EQ(std::system(chown.c_str()), 0);
    // The child is this very test, run as nobody through a helper mode.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path out = dir_.path() / "out.txt";
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                self.string() + "' --preflight-child '" + staged().string() +
                                "' > '" + out.string() + "' 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0);
    return TestSupport::ReadFile(out);
  }

  static bool SetprivAvailable() { return std::system("command -v setpriv >/dev/null 2>&1") == 0; }

  TestSupport::TempDir dir_;
  TestSupport::LogCapture log_;
};

TEST_F(PreflightTest, DeleteNamesThatLeadOutAreRefusedAndNothingIsTouched) {
  struct Row {
    const char* name;
    std::string deleteName;
    std::string reason;
  };
  const fs::path precious = dir_.path() / "outside" / "precious.txt";
  const Row rows[] = {
      {"parent", "../outside", "holds \"..\""},
      {"climbing after a folder", "data/../../outside", "holds \"..\""},
      {"dot then parent", "./../outside", "holds \"..\""},
      {"the parent itself", "..", "holds \"..\""},
      {"back to the destination", "data/..", "holds \"..\""},
      {"the destination itself", ".", "denotes the destination"},
      {"absolute elsewhere", precious.string(), "lies outside"},
      {"absolute above", dir_.path().string(), "denotes a folder that holds the destination"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::WriteFile(precious, "precious");
    const fs::path root = dir_.path() / row.name;
    Stage(root / "install", root / "update_tmp", {"obsolete.txt", row.deleteName});
    ExpectRefusedUntouched(root / "install", root / "update_tmp",
                           "the name \"" + row.deleteName + "\" to delete ");
    const std::string failure = FinalizeFailure(root / "update_tmp");
    EXPECT_NE(failure.find(row.reason), std::string::npos) << failure;
    EXPECT_EQ(TestSupport::ReadFile(dir_.path() / "outside" / "precious.txt"), "precious");
    // The refusal says what kind it is, and which name.
    try {
      PatchSystem::CheckUpdateCanBeApplied(
          root / "update_tmp",
          LoadObjectFromFile<FinalizePatchData>(PatchSystem::PatchRecordPath(root / "update_tmp")));
      ADD_FAILURE() << "not refused";
    } catch (const PatchSystem::FinalizeError& e) {
      const ReasonCode* code = boost::get_error_info<ReasonCodeInfo>(e);
      const std::string* path = boost::get_error_info<SubjectPathInfo>(e);
      ASSERT_TRUE(code != nullptr && path != nullptr);
      EXPECT_EQ(*code, ReasonCode::InvalidUpdate);
      EXPECT_EQ(*path, row.deleteName);
    }
  }
}

TEST_F(PreflightTest, NamesInsideTheDestinationAreDeletedAbsoluteOnesToo) {
  Stage(install(), staged(), {(install() / "obsolete.txt").string(), "./plugins/"});
  EXPECT_EQ(FinalizeFailure(staged()), "");
  EXPECT_FALSE(fs::exists(install() / "obsolete.txt"));
  EXPECT_FALSE(fs::exists(install() / "plugins"));
  EXPECT_EQ(TestSupport::ReadFile(install() / "data" / "a.txt"), "new a");
}

TEST_F(PreflightTest, StagingOnAnotherFileSystemIsRefusedAndNothingIsTouched) {
  bool known = false;
  if (TestSupport::SameFileSystem("/dev/shm", dir_.path().string(), &known) || !known) {
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << dir_.path();
  }
  const fs::path stagedRoot = fs::path("/dev/shm") / fs::unique_path("preflight-%%%%-%%%%");
  Stage(install(), stagedRoot);
  ExpectRefusedUntouched(install(), stagedRoot, "are on different volumes");
  const std::string failure = FinalizeFailure(stagedRoot);
  // The first staged folder with files names the pair.
  EXPECT_NE(failure.find("the staged folder \"" + stagedRoot.string()), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("\" and its destination \"" + install().string()), std::string::npos)
      << failure;
  fs::remove_all(stagedRoot);
}

TEST_F(PreflightTest, FoldersThatCannotBeWrittenAreRefusedAndNothingIsTouched) {
  struct Row {
    const char* name;
    // Below the row's root: the folder made immutable.
    std::string folder;
  };
  const Row rows[] = {
      {"a destination folder that receives files", "install/data"},
      {"the destination root (loses obsolete.txt, receives launcher and levels/)", "install"},
      {"a folder inside a deleted folder", "install/plugins"},
      {"a staged folder whose files are moved out", "update_tmp/levels/deep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = dir_.path() / fs::unique_path("row-%%%%");
    Stage(root / "install", root / "update_tmp");
    ImmutableDirectory immutable(root / row.folder);
    if (!immutable.Available()) {
      GTEST_SKIP() << "chattr +i is not available on this file system or for this user";
    }
    ExpectRefusedUntouched(
        root / "install", root / "update_tmp",
        "the folder \"" + (root / row.folder).string() + "\" can't be written: {");
  }
}

TEST_F(PreflightTest, AttributesThatForbidTheChangeAreRefusedAndTheFileIsNamed) {
  struct Row {
    const char* name;
    // Below the row's root: the entry that gets the attribute.
    std::string entry;
    char flag;
    std::string reason;
  };
  const Row rows[] = {
      {"an immutable versions.xml", "install/versions.xml", 'i',
       "\", which the update rewrites, is immutable"},
      {"an immutable file the update replaces", "install/data/a.txt", 'i',
       "\", which the update replaces, is immutable"},
      {"an immutable file the update deletes", "install/obsolete.txt", 'i',
       "\", which the update deletes, is immutable"},
      {"an append-only file the update replaces", "install/launcher", 'a',
       "\", which the update replaces, is append-only"},
      {"an append-only folder the update writes", "install/data", 'a',
       "\", which the update writes, is append-only"},
      {"an append-only staged folder whose files are moved out", "update_tmp/levels/deep", 'a',
       "\", which the update writes, is append-only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = dir_.path() / fs::unique_path("row-%%%%");
    Stage(root / "install", root / "update_tmp");
    SaveObjectToFile(root / "install" / "versions.xml",
                     PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry>(),
                     "manifest");
    const fs::path entry = root / row.entry;
    PatcherTest::FileAttributeFlag flag(entry, row.flag);
    if (!flag.Available()) {
      GTEST_SKIP() << "chattr +" << row.flag << " is not available on this file system or for "
                   << "this user";
    }
    ExpectRefusedUntouched(root / "install", root / "update_tmp",
                           "\"" + entry.string() + row.reason);
  }
}

TEST_F(PreflightTest, AnUnwritableFolderIsRefusedForAnOrdinaryUserToo) {
  // Permission bits, not only the immutable flag: a child process that runs
  // as "nobody" must be refused where it may not write.
  if (!TestSupport::IsSuperuser()) GTEST_SKIP() << "needs root to run a child as another user";
  if (!SetprivAvailable()) GTEST_SKIP() << "setpriv is not available";
  fs::permissions(dir_.path(), fs::owner_all | fs::others_exe | fs::others_read);
  Stage(install(), staged());
  // Everything belongs to nobody except the installation's data folder.
  fs::permissions(install() / "data", fs::owner_all | fs::others_read | fs::others_exe);
  const std::set<std::string> installBefore = Snapshot(install());
  const std::set<std::string> stagedBefore = Snapshot(staged());
  const std::string output = PreflightAsNobody(install() / "data");
  EXPECT_NE(output.find("the folder \"" + (install() / "data").string() +
                        "\" can't be written: {system#D: Permission denied}"),
            std::string::npos)
      << output;
  EXPECT_EQ(Snapshot(install()), installBefore);
  EXPECT_EQ(Snapshot(staged()), stagedBefore);
  ASSERT_EQ(std::system(("chown -R 0:0 '" + dir_.path().string() + "'").c_str()), 0);
}

TEST_F(PreflightTest, AStagedFolderThatCantBeListedIsRefusedWithTheSystemsErrorAndItsPath) {
  // A folder of the staged tree that this user may not read: the check
  // lists it through FolderEntries, whose failure it refuses with, nested.
  if (!TestSupport::IsSuperuser()) GTEST_SKIP() << "needs root to run a child as another user";
  if (!SetprivAvailable()) GTEST_SKIP() << "setpriv is not available";
  fs::permissions(dir_.path(), fs::owner_all | fs::others_exe | fs::others_read);
  Stage(install(), staged());
  const fs::path levels = staged() / "levels";
  // Everything belongs to nobody except the staged folder, which nobody may
  // not list.
  fs::permissions(levels, fs::owner_all);
  const std::set<std::string> installBefore = Snapshot(install());
  const std::string output = PreflightAsNobody(levels);
  EXPECT_NE(output.find("The update can't be applied whole: the staged folder \"" +
                        levels.string() + "\" can't be listed: {system#D: Permission denied}"),
            std::string::npos)
      << output;
  // The listing's own error is the nested cause.
  EXPECT_NE(output.find("Can't list \"" + levels.string() + "\": {system#D: Permission denied}"),
            std::string::npos)
      << output;
  EXPECT_EQ(Snapshot(install()), installBefore);
  ASSERT_EQ(std::system(("chown -R 0:0 '" + dir_.path().string() + "'").c_str()), 0);
}

TEST_F(PreflightTest, PathsBeyondTheSystemsLimitAreRefusedAndNothingIsTouched) {
  // A staged file that fits where it is staged but not at its destination,
  // whose folder is deeper: the rest of the tree fits at both places. The
  // limit is the system's (about 4 000 characters on POSIX, 259 on Windows).
  const Platform::PathLimits limits = Platform::NativePathLimits();
  const fs::path stagedRoot = staged();
  // Staged, the file stays 10 characters or more below the limit (its name
  // is at most 250 long); at its destination it is 20 characters past it.
  const std::size_t nameLength =
      std::min<std::size_t>(250, limits.maxPath - (stagedRoot / "levels").native().size() - 1 - 10);
  const fs::path longName = fs::path("levels") / std::string(nameLength, 'x');
  const std::size_t depth = limits.maxPath + 20 - 1 - longName.native().size();
  fs::path deep = dir_.path() / "deep";
  while (deep.native().size() + 1 < depth) {
    const std::size_t room = depth - deep.native().size() - 1;
    deep /= std::string(std::min<std::size_t>(200, room), 'd');
  }
  fs::create_directories(deep);
  const fs::path installRoot = deep;
  Stage(installRoot, stagedRoot);
  TestSupport::WriteFile(stagedRoot / longName, "too far");
  ExpectRefusedUntouched(installRoot, stagedRoot, "is longer than the system accepts");
  const std::string failure = FinalizeFailure(stagedRoot);
  EXPECT_NE(failure.find((installRoot / longName).string()), std::string::npos) << failure;
}

TEST_F(PreflightTest, FaultsKnownBeforeTheMovesAreRefusedAndNothingIsTouched) {
  // Each row spoils one thing of an otherwise sound update; the launcher is
  // the installation's "launcher" (the update brings a new one) started in
  // the installation.
  struct Row {
    const char* name;
    std::function<void(const fs::path& install, const fs::path& staged, Process::Params& launcher)>
        spoil;
    std::string reason;
    std::set<std::string> forDelete = {"obsolete.txt", "plugins"};
  };
  auto executable = [](const fs::path& file) {
    fs::permissions(file, fs::owner_all | fs::group_read | fs::others_read);
  };
  const std::vector<Row> rows = {
      {"unreadable versions.xml",
       [](const fs::path& install, const fs::path&, Process::Params&) {
         TestSupport::WriteFile(install / "versions.xml", "<?xml truncated");
       },
       "versions.xml\" can't be read"},
      {"empty versions.xml",
       [](const fs::path& install, const fs::path&, Process::Params&) {
         TestSupport::WriteFile(install / "versions.xml", "");
       },
       "versions.xml\" can't be read"},
      {"missing working directory",
       [](const fs::path& install, const fs::path&, Process::Params& launcher) {
         launcher.workDir = (install / "no such folder").string();
       },
       "the launcher's working directory"},
      {"staged launcher not executable",
       [](const fs::path&, const fs::path& staged, Process::Params&) {
         fs::permissions(staged / "launcher", fs::owner_read | fs::owner_write);
       },
       "can't be started after the update"},
      {"installed launcher not executable and not staged",
       [](const fs::path& install, const fs::path& staged, Process::Params&) {
         fs::remove(staged / "launcher");
         fs::permissions(install / "launcher", fs::owner_read | fs::owner_write);
       },
       "can't be started after the update"},
      {"delete name through a link out of the destination",
       [](const fs::path& install, const fs::path&, Process::Params&) {
         fs::create_directory_symlink(install.parent_path() / "outside", install / "link_out");
       },
       "passes through the link",
       {"link_out/precious.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!kFilesHavePermissionBitsOrLinks()) GTEST_SKIP() << "needs permission bits and links";
    const fs::path root = dir_.path() / row.name;
    TestSupport::WriteFile(root / "outside" / "precious.txt", "precious");
    Stage(root / "install", root / "update_tmp", row.forDelete);
    executable(root / "install" / "launcher");
    executable(root / "update_tmp" / "launcher");
    Process::Params launcher;
    launcher.execPath = (root / "install" / "launcher").string();
    launcher.workDir = (root / "install").string();
    row.spoil(root / "install", root / "update_tmp", launcher);
    const std::set<std::string> installBefore = Snapshot(root / "install");
    const std::set<std::string> stagedBefore = Snapshot(root / "update_tmp");
    std::string failure;
    try {
      PatchSystem::FinalizeOptions options;
      options.launcher = &launcher;
      FinalizePatchData::Finalize(root / "update_tmp", options);
    } catch (const PatchSystem::FinalizeError& e) {
      failure = boost::diagnostic_information(e);
      EXPECT_EQ(PatchSystem::OutcomeOf(e), PatchSystem::FinalizeOutcome::RefusedUntouched);
    }
    EXPECT_NE(failure.find(row.reason), std::string::npos) << failure;
    EXPECT_EQ(Snapshot(root / "install"), installBefore);
    EXPECT_EQ(Snapshot(root / "update_tmp"), stagedBefore);
    EXPECT_EQ(TestSupport::ReadFile(root / "outside" / "precious.txt"), "precious");
  }
}

TEST_F(PreflightTest, ADestinationInsideTheStagedDirectoryIsRefused) {
  for (const char* inside : {"", "nested/deeper"}) {
    SCOPED_TRACE(inside);
    const fs::path root = dir_.path() / (std::string("case") + (*inside ? "2" : "1"));
    const fs::path staged = root / "update_tmp";
    const fs::path destination = *inside ? staged / inside : staged;
    Build(staged, kStaged);
    FinalizePatchData record;
    record.finalizeTo = record.targetDirName = destination.string();
    fs::create_directories(PatchSystem::PatchRecordPath(staged).parent_path());
    SaveObjectToFile(PatchSystem::PatchRecordPath(staged), record, "finalize_data");
    const std::set<std::string> stagedBefore = Snapshot(staged);
    // The finalize redirects a record that names the staged directory
    // itself before its pre-flight: the check is asked directly.
    std::string failure;
    try {
      PatchSystem::CheckUpdateCanBeApplied(staged, record);
    } catch (const PatchSystem::FinalizeError& e) {
      failure = boost::diagnostic_information(e);
    }
    EXPECT_NE(failure.find("is the staged directory"), std::string::npos) << failure;
    if (*inside) {
      EXPECT_NE(FinalizeFailure(staged).find("is the staged directory"), std::string::npos);
    }
    EXPECT_EQ(Snapshot(staged), stagedBefore);
  }
}

TEST_F(PreflightTest, ARefusedRunThatResumesAnInterruptedOneSaysTheUpdateIsPartlyApplied) {
  Stage(install(), staged(), {"obsolete.txt", "../outside"});
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "an earlier run was stopped half-way" : "a first run");
    // What a run stopped half-way leaves: its journal.
    if (interrupted)
      TestSupport::WriteFile(staged() / PatchSystem::kPatchRecordDir / PatchSystem::kJournalFile,
                             "");
    try {
      FinalizePatchData::Finalize(staged());
      ADD_FAILURE() << "the update was not refused";
    } catch (const PatchSystem::FinalizeError& e) {
      EXPECT_EQ(PatchSystem::OutcomeOf(e), interrupted
                                               ? PatchSystem::FinalizeOutcome::PartlyApplied
                                               : PatchSystem::FinalizeOutcome::RefusedUntouched);
    }
  }
}

TEST_F(PreflightTest, MissingRecordSaysSoWithItsPath) {
  Build(staged(), kStaged);
  const std::string failure = FinalizeFailure(staged());
  EXPECT_NE(failure.find("Finalize patch from \"" + staged().string() + "\" to  FAILED."),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find("The patch record \"" + PatchSystem::PatchRecordPath(staged()).string() +
                         "\" does not exist"),
            std::string::npos)
      << failure;
  EXPECT_EQ(failure.find("unrecognized XML syntax"), std::string::npos) << failure;
  EXPECT_EQ(Snapshot(staged()), Expected(kStaged));
}

TEST_F(PreflightTest, RerunAfterAnInterruptedCleanupFinishesIt) {
  // What a kill inside the clean-up leaves, after the record is gone.
  struct Row {
    const char* name;
    Tree left;
  };
  const Row rows[] = {
      {"the applied marker and the deletion marker",
       {{'f', ".finalize_data/applied", "record"}, {'f', ".finalize_data/deletions_done", ""}}},
      {"the applied marker alone", {{'f', ".finalize_data/applied", "record"}}},
      {"an empty record directory", {{'d', ".finalize_data", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    Build(install(), kStaged);
    Build(staged(), row.left);
    EXPECT_EQ(FinalizeFailure(staged()), "");
    EXPECT_FALSE(fs::exists(staged())) << Join(Snapshot(staged()));
    EXPECT_TRUE(log_.Messages(LogSystem::LogLevel::Warning).empty())
        << log_.Messages(LogSystem::LogLevel::Warning)[0];
    EXPECT_EQ(Snapshot(install()), Expected(kStaged));
    const std::vector<std::string> lines = log_.Messages(LogSystem::LogLevel::Message);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "FINALIZE IS DONE!");
    fs::remove_all(install());
    fs::remove_all(staged());
  }
}

TEST_F(PreflightTest, ACleanupThatRenamedTheRecordIsRecognised) {
  Stage(install(), staged());
  EXPECT_EQ(FinalizeFailure(staged()), "");
  EXPECT_FALSE(fs::exists(staged()));
  // An empty staged directory, or one with files but without its record, is
  // not mistaken for an interrupted clean-up.
  fs::create_directories(staged());
  EXPECT_NE(FinalizeFailure(staged()).find("does not exist"), std::string::npos);
  fs::remove_all(staged());
  Build(staged(), {{'f', "data/a.txt", "newer a"}, {'d', ".finalize_data", ""}});
  const std::string failure = FinalizeFailure(staged());
  EXPECT_NE(failure.find("does not exist"), std::string::npos) << failure;
  EXPECT_EQ(TestSupport::ReadFile(install() / "data" / "a.txt"), "new a");
}

TEST_F(PreflightTest, AFullDiskShowsTheSystemsOwnText) {
  if (!TestSupport::IsSuperuser()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path mountPoint = dir_.path() / "small";
  fs::create_directories(mountPoint);
  const std::string notMounted = TestSupport::MountTmpfs(mountPoint.string(), "size=256k");
  if (!notMounted.empty()) GTEST_SKIP() << "a tmpfs can't be mounted here: " << notMounted;
  struct Unmount {
    fs::path at;
    ~Unmount() { TestSupport::UnmountLazily(at.string()); }
  } unmount{mountPoint};
  const fs::path installRoot = mountPoint / "install";
  const fs::path stagedRoot = mountPoint / "update_tmp";
  Stage(installRoot, stagedRoot, {});
  // Files replaced by the move would free their room for the manifest.
  fs::remove(installRoot / "launcher");
  fs::remove(installRoot / "data" / "a.txt");
  // Fill what is left, so that only the manifest finds no room.
  const fs::path filler = mountPoint / "filler";
  EXPECT_NE(std::system(("dd if=/dev/zero of='" + filler.string() + "' bs=4k 2>/dev/null").c_str()),
            0);
  {
    std::FILE* probe = std::fopen((mountPoint / "probe").string().c_str(), "wb");
    ASSERT_NE(probe, nullptr);
    std::fputs("probe", probe);
    ASSERT_NE(std::fclose(probe), 0) << "the small file system is not full";
  }
  const std::string failure = FinalizeFailure(stagedRoot);
  EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("std::bad_cast"), std::string::npos) << failure;
}

}  // namespace

// Run as another user by AnUnwritableFolderIsRefusedForAnOrdinaryUserToo:
// finalizes the staged directory and prints the failure.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--preflight-child") {
    try {
      PatchSystem::FinalizePatchData::Finalize(fs::path(argv[2]));
    } catch (...) {
      std::cout << boost::current_exception_diagnostic_information() << std::endl;
      return 1;
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
