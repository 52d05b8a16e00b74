/*
 * Pins how the phase of an update's staging directory is worked out from nothing but the names
 * lying in it. Each case builds a small tree in a temporary directory, reads its state back and
 * compares the phase and whether anything besides the record folder is there. The other tests hold
 * the phase names, the paths below the record folder, the listing of staged entries and the
 * removal of leftovers to the same layout. The names are spelled out as literals here, so a
 * renamed path in the code under test fails instead of moving both sides together.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Patcher/StagingState.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using PatchSystem::ReadStagingState;
using PatchSystem::StagingPhase;
using TestSupport::WriteFile;

namespace {

// Builds a staging directory from `entries`, each a path below it: one
// ending in '/' is a folder, any other a file.
void Build(const fs::path& staging, const std::vector<std::string>& entries) {
  // The entries don't name their parent folders first, so the rows count on WriteFile to create
  // them: ".finalize_data/stranger" stands alone in its list.
  for (const std::string& entry : entries) {
    // back() on an empty string is undefined, hence the test for empty before it.
    if (!entry.empty() && entry.back() == '/') {
      fs::create_directories(staging / entry);
    } else {
      WriteFile(staging / entry, "x");
    }
  }
}

// The rows fix which name wins. The applied marker beside a journal gives CleanupLeft, a record
// with a journal InProgress, and a record without one Staged, even with old backups around. With
// neither record nor marker, known leftovers alone give CleanupLeft, but a staged entry or an
// unknown file among them turns the answer into NoRecord.
TEST(StagingStateTest, EveryStateFromWhatTheStagingDirectoryHolds) {
  // The names as they lie on the disk: a change to any of them breaks every
  // staging directory that an older watchdog left.
  const struct {
    const char* name;
    // Tells a directory that is absent (Gone) from one that exists but is empty (NoRecord); both
    // have no entries.
    bool createStaging;
    std::vector<std::string> entries;
    StagingPhase phase;
    // True for an empty staging directory as well, since nothing but the record folder is in it;
    // false when the directory itself is missing.
    bool onlyRecordFolder;
  } rows[] = {
      {"no staging directory", false, {}, StagingPhase::Gone, false},
      {"an empty staging directory", true, {}, StagingPhase::NoRecord, true},
      {"files without a record", true, {"a.txt"}, StagingPhase::NoRecord, false},
      {"an empty record folder among files",
       true,
       {"a.txt", ".finalize_data/"},
       StagingPhase::NoRecord,
       false},
      {"a record folder with a stranger",
       true,
       {".finalize_data/stranger"},
       StagingPhase::NoRecord,
       true},
      {"a record", true, {"a.txt", ".finalize_data/patch_info.xml"}, StagingPhase::Staged, false},
      {"a record and what a discarded journal left",
       true,
       {"a.txt", ".finalize_data/patch_info.xml", ".finalize_data/backup/deleted/0"},
       StagingPhase::Staged,
       false},
      {"a record, nothing staged",
       true,
       {".finalize_data/patch_info.xml"},
       StagingPhase::Staged,
       true},
      {"a record and the journal",
       true,
       {"a.txt", ".finalize_data/patch_info.xml", ".finalize_data/journal"},
       StagingPhase::InProgress,
       false},
      {"the journal, everything moved in",
       true,
       {".finalize_data/patch_info.xml", ".finalize_data/journal", ".finalize_data/deletions_done",
        ".finalize_data/backup/staged/a/"},
       StagingPhase::InProgress,
       true},
      {"the applied marker",
       true,
       {".finalize_data/applied", ".finalize_data/journal"},
       StagingPhase::CleanupLeft,
       true},
      {"the applied marker beside a staged entry left",
       true,
       {"left/", ".finalize_data/applied"},
       StagingPhase::CleanupLeft,
       false},
      {"only leftovers, the marker removed",
       true,
       {".finalize_data/journal", ".finalize_data/backup/records/0",
        ".finalize_data/deletions_done"},
       StagingPhase::CleanupLeft,
       true},
      {"an empty record folder alone", true, {".finalize_data/"}, StagingPhase::CleanupLeft, true},
      {"leftovers beside a staged entry",
       true,
       {"left/", ".finalize_data/journal"},
       StagingPhase::NoRecord,
       false},
      {"the record folder in other letter case",
       true,
       {".Finalize_Data/stranger"},
       StagingPhase::NoRecord,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so no row sees the files of the one before.
    TestSupport::TempDir dir;
    const fs::path staging = dir.path() / "update_tmp";
    // Build creates nothing for an empty list, so without this the empty directory would read as
    // Gone.
    if (row.createStaging) fs::create_directories(staging);
    Build(staging, row.entries);
    const PatchSystem::StagingState state = ReadStagingState(staging);
    // Compared by name so that a failure prints words; this tells phases apart only while their
    // names differ, which the next test pins.
    EXPECT_STREQ(PatchSystem::StagingPhaseName(state.phase),
                 PatchSystem::StagingPhaseName(row.phase));
    EXPECT_EQ(state.onlyRecordFolder, row.onlyRecordFolder);
  }
}

TEST(StagingStateTest, EachPhaseHasItsName) {
  const struct {
    StagingPhase phase;
    const char* name;
  } rows[] = {{StagingPhase::Gone, "gone"},
              {StagingPhase::NoRecord, "no-record"},
              {StagingPhase::Staged, "staged"},
              {StagingPhase::InProgress, "in-progress"},
              {StagingPhase::CleanupLeft, "cleanup-left"}};
  for (const auto& row : rows) EXPECT_STREQ(PatchSystem::StagingPhaseName(row.phase), row.name);
}

TEST(StagingStateTest, PathsLieBelowTheRecordFolderUnderTheirNames) {
  // Paths are only put together, not looked up: no folder "s" is created for this test.
  const PatchSystem::StagingPaths paths(fs::path("s"));
  const fs::path record = fs::path("s") / ".finalize_data";
  const struct {
    const char* name;
    fs::path actual;
    fs::path expected;
  } rows[] = {
      {"record folder", paths.RecordFolder(), record},
      {"record", paths.Record(), record / "patch_info.xml"},
      {"record path", PatchSystem::PatchRecordPath("s"), record / "patch_info.xml"},
      {"journal", paths.Journal(), record / "journal"},
      {"journal's temporary", paths.JournalTemporary(), record / "journal.tmp"},
      {"deletions done", paths.DeletionsDone(), record / "deletions_done"},
      {"applied", paths.AppliedMarker(), record / "applied"},
      {"backups", paths.Backups(), record / "backup"},
      {"change list", paths.ChangeList(), record / "backup" / "changes"},
      {"identities", paths.Identities(), record / "backup" / "identities"},
      {"deleted", paths.Deleted(3), record / "backup" / "deleted" / "3"},
      {"replaced", paths.Replaced(), record / "backup" / "replaced"},
      {"record copy", paths.RecordCopy(1), record / "backup" / "records" / "1"},
      {"staged leftovers", paths.StagedLeftovers(), record / "backup" / "staged"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(StagingStateTest, StagedEntriesLeaveOutTheRecordFolderAndALeftoverRemovalKeepsTheRecord) {
  TestSupport::TempDir dir;
  const fs::path staging = dir.path() / "update_tmp";
  Build(staging, {"a.txt", "sub/b.txt", ".finalize_data/patch_info.xml", ".finalize_data/journal",
                  ".finalize_data/backup/deleted/0", ".finalize_data/deletions_done",
                  ".finalize_data/applied"});
  std::vector<fs::path> names = PatchSystem::ListStagedEntries(staging);
  // A directory is listed in no particular order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  // Only the top level is listed, by bare name: "sub/b.txt" shows up as "sub".
  EXPECT_EQ(names, (std::vector<fs::path>{"a.txt", "sub"}));
  EXPECT_FALSE(PatchSystem::HoldsOnlyRecordFolder(staging));

  PatchSystem::RemoveFinalizeLeftovers(staging);
  // Staged needs both the journal and the applied marker gone: by the table above, a journal left
  // beside the record would read as InProgress.
  EXPECT_EQ(ReadStagingState(staging).phase, StagingPhase::Staged);
  std::vector<fs::path> left;
  for (fs::directory_iterator it(staging / ".finalize_data"), end; it != end; ++it)
    left.push_back(it->path().filename());
  EXPECT_EQ(left, (std::vector<fs::path>{"patch_info.xml"}));
}

TEST(StagingStateTest, AMissingFolderListsNothingOnlyWhenAskedTo) {
  TestSupport::TempDir dir;
  // The second argument makes a missing folder an empty list; without it the same call throws.
  EXPECT_TRUE(PatchSystem::ListStagedEntries(dir.path() / "gone", true).empty());
  EXPECT_THROW(PatchSystem::ListStagedEntries(dir.path() / "gone"), PatchSystem::IoError);
  EXPECT_THROW(PatchSystem::HoldsOnlyRecordFolder(dir.path() / "gone"), PatchSystem::IoError);
}

}  // namespace
