// Where a staged update stands, read from its staging directory alone.
//
// Every step of an update leaves its trace as a name in the staging
// directory's record folder; this module is the one place that knows those
// names and the one reader that turns them into a state. The finalize, its
// journal, the watchdog's run and the launcher kit (with `watchdog-handover
// status`) all ask it, so that a new step, or a new name, is added here once.
//
// The record folder (kPatchRecordDir) holds, by name:
// - kRecordFile: the patch record. Present from the stage until the update
//   is marked applied.
// - kJournalFile: written and synced before the first change; present while
//   changes have begun that were neither completed nor put back.
// - kBackupDir: what the update replaced or deleted, kept until the staging
//   directory goes (FinalizeJournal.h says what is where below it).
// - kDeletionsDoneMarker: the delete list has been applied.
// - kAppliedMarker: the record's own name once the update is applied and
//   made durable; only the removal of the staging directory is left.
// - kUpdateManifestFile, kUpdateSignatureFile: what the update was published
//   as; staged with the record, and gone with it.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace PatchSystem {

// The folder of a staged patch that holds its record; it is never moved
// into the destination. Its name is matched ignoring letter case, as the
// moves skip it: a staged entry whose name differs from it in case alone
// is never moved in either.
constexpr const char* kPatchRecordDir = ".finalize_data";
constexpr const char* kRecordFile = "patch_info.xml";
constexpr const char* kJournalFile = "journal";
constexpr const char* kBackupDir = "backup";
constexpr const char* kDeletionsDoneMarker = "deletions_done";
constexpr const char* kAppliedMarker = "applied";
// The update's manifest and its signature (MainLogic/Verify), kept with the
// record by the stage so that the watchdog checks the update against them.
constexpr const char* kUpdateManifestFile = "manifest";
constexpr const char* kUpdateSignatureFile = "manifest.minisig";

// The states of a staging directory, as ReadStagingState tells them. For
// each: what a rerun (the watchdog's run, or a finalize of the directory)
// does, and what the launcher kit's status (`watchdog-handover status`)
// reports.
enum class StagingPhase {
  // No staging directory. A rerun whose last result says the update was
  // applied (or was stopped while it was being applied) has nothing left to
  // do and starts the launcher; otherwise the finalize refuses the update as
  // it stands (no record). Status: nothing-pending.
  Gone,
  // The directory is there but holds no record, and is not what the
  // clean-up leaves: nothing was staged, or a launcher staged files without
  // a record. The finalize refuses the update as it stands; the watchdog
  // whose last result says applied takes a directory that holds nothing but
  // its record folder as its own clean-up, and starts the launcher. Status:
  // nothing-pending.
  NoRecord,
  // A record and no journal: nothing has been changed (backups a discarded
  // journal left count for nothing). A rerun applies the update from the
  // start. Status: pending, or last-attempt-failed when the last result
  // says so; nothing-pending when the last result says applied and nothing
  // is left to move in (the watchdog restarted the launcher and is making
  // the update durable).
  Staged,
  // A record and a journal: a run changed the destination and was stopped
  // (a kill, a power cut) before it completed or put back its changes, or
  // it is still at work. A rerun goes on forward from what the journal, the
  // backups and the staged tree show, and never puts back what the earlier
  // run did; the watchdog does not require the launcher's executable to be
  // there meanwhile (it may be set aside). Status: as for Staged.
  InProgress,
  // The record is gone and the folder holds what the clean-up leaves: the
  // applied marker, or a record folder with nothing but the finalize's
  // leftovers (journal, backups, markers, the update's manifest and its
  // signature, or nothing) in a staging
  // directory that holds nothing but that folder. The update is applied; a
  // rerun only removes the staging directory. Status: nothing-pending.
  CleanupLeft,
};

struct StagingState {
  StagingPhase phase = StagingPhase::Gone;
  // The staging directory holds nothing but its record folder, or nothing
  // at all; false when it is gone.
  bool onlyRecordFolder = false;
};

// Reads the state of the staging directory `stagedDir`: a few status
// queries and, at most, the first entries of two listings. Changes nothing.
// Throws IoError naming the folder when a folder that is there can't be
// read.
StagingState ReadStagingState(const boost::filesystem::path& stagedDir);

// The state's name in logs and tests: "gone", "no-record", "staged",
// "in-progress", "cleanup-left".
const char* StagingPhaseName(StagingPhase phase);

// True when `name` (a file name, no folder) is the record folder's name,
// letter case ignored.
bool IsRecordFolderName(const boost::filesystem::path& name);

// True when the staging directory `stagedDir` holds no entry but its record
// folder (or nothing at all). Throws IoError naming the folder when it
// can't be listed (also when it does not exist).
bool HoldsOnlyRecordFolder(const boost::filesystem::path& stagedDir);

// The names of the entries of `stagedDir` other than its record folder, in
// the listing's order: what the moves walk, and what the clean-up removes
// before the record folder. Throws IoError naming the folder when it can't
// be listed; with `missingIsEmpty`, a folder that does not exist lists
// nothing.
std::vector<boost::filesystem::path> ListStagedEntries(const boost::filesystem::path& stagedDir,
                                                       bool missingIsEmpty = false);

// Removes from the record folder of `stagedDir` what an earlier finalize
// there left (its journal, the backups, the markers of its progress), so
// that a record staged anew is finalized from the start and never taken for
// the continuation of another update. Leaves the record itself. Throws the
// file-system library's error.
void RemoveFinalizeLeftovers(const boost::filesystem::path& stagedDir);

// The paths of the record folder of one staging directory. Every file the
// finalize keeps there is named through this class and nowhere else.
class StagingPaths {
 public:
  explicit StagingPaths(boost::filesystem::path stagedDir);

  const boost::filesystem::path& StagedDir() const { return stagedDir_; }
  const boost::filesystem::path& RecordFolder() const { return recordFolder_; }
  boost::filesystem::path Record() const;
  boost::filesystem::path Journal() const;
  // The name the journal is written under before it is renamed into place.
  boost::filesystem::path JournalTemporary() const;
  boost::filesystem::path DeletionsDone() const;
  boost::filesystem::path AppliedMarker() const;

  // The folder of the backups, and what lies in it.
  const boost::filesystem::path& Backups() const { return backups_; }
  // The older part of the journal's list of changes (UndoList.h), read back
  // only by the run that wrote it.
  boost::filesystem::path ChangeList() const;
  // Every staged file by its path and serial number, as they were before
  // the first change (StagedIdentities.h).
  boost::filesystem::path Identities() const;
  // The `index`-th name of the delete list, set aside.
  boost::filesystem::path Deleted(std::size_t index) const;
  // The folder below which what stood where staged entries were moved is
  // set aside, by its path below the destination.
  boost::filesystem::path Replaced() const;
  // The `index`-th record file the finalize rewrote, as it was.
  boost::filesystem::path RecordCopy(std::size_t index) const;
  // The folder that takes what is left of the staged tree once every staged
  // file is in place.
  boost::filesystem::path StagedLeftovers() const;

 private:
  boost::filesystem::path stagedDir_;
  boost::filesystem::path recordFolder_;
  boost::filesystem::path backups_;
};

// The patch record file of the staged patch directory `stagedDir`:
// <stagedDir>/.finalize_data/patch_info.xml.
boost::filesystem::path PatchRecordPath(const boost::filesystem::path& stagedDir);

}  // namespace PatchSystem
