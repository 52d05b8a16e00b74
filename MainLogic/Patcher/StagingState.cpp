#include "MainLogic/Patcher/StagingState.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Patcher/FolderEntries.h"

namespace fs = boost::filesystem;

namespace PatchSystem {

namespace {

// Below the backup folder.
constexpr const char* kChangeListFile = "changes";
constexpr const char* kIdentitiesFile = "identities";
constexpr const char* kDeletedDir = "deleted";
constexpr const char* kReplacedDir = "replaced";
constexpr const char* kRecordsDir = "records";
constexpr const char* kStagedDir = "staged";
constexpr const char* kTemporarySuffix = ".tmp";

// Everything a finalize leaves in the record folder besides the record:
// what a new stage removes, and all that an interrupted clean-up may leave.
// The manifest and signature count among them: they belong to the update the
// record describes, and a new stage brings its own.
constexpr const char* kFinalizeLeftovers[] = {kJournalFile,         kBackupDir,
                                              kDeletionsDoneMarker, kAppliedMarker,
                                              kUpdateManifestFile,  kUpdateSignatureFile};

bool IsLeftover(const fs::path& name) {
  return std::any_of(std::begin(kFinalizeLeftovers), std::end(kFinalizeLeftovers),
                     [&](const char* leftover) { return name == leftover; });
}

bool Exists(const fs::file_status& status) { return fs::exists(status); }

// The status of `path` without following a link at its end; a path that
// is not there reads as not found, any other failure is thrown.
fs::file_status StatusOf(const fs::path& path) {
  boost::system::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (error && status.type() != fs::file_not_found) {
    BOOST_THROW_EXCEPTION(SystemFailure("read", path, error));
  }
  return status;
}

// Calls `visit(name)` for each entry of `folder` until it returns false;
// false then. Throws IoError when the folder can't be listed.
template <class Visit>
bool EveryEntry(const fs::path& folder, Visit visit) {
  PatchSystemTools::FolderEntries entries(folder);
  while (entries.Next()) {
    if (!visit(fs::path(entries.Entry().Name()))) return false;
  }
  return true;
}

// The record is gone: true when what is left is the clean-up's. A staging
// directory with nothing at all in it is not: only the last step of the
// removal can leave one, and so can a launcher that staged nothing.
bool CleanupIsLeft(const StagingPaths& paths, bool onlyRecordFolder) {
  if (fs::is_regular_file(StatusOf(paths.AppliedMarker()))) return true;
  if (!onlyRecordFolder || !fs::is_directory(StatusOf(paths.RecordFolder()))) return false;
  return EveryEntry(paths.RecordFolder(), IsLeftover);
}

}  // namespace

StagingState ReadStagingState(const fs::path& stagedDir) {
  StagingState state;
  const fs::file_status status = StatusOf(stagedDir);
  if (!Exists(status)) return state;
  const StagingPaths paths(stagedDir);
  state.onlyRecordFolder = fs::is_directory(status) && HoldsOnlyRecordFolder(stagedDir);
  if (Exists(StatusOf(paths.Record()))) {
    state.phase =
        Exists(StatusOf(paths.Journal())) ? StagingPhase::InProgress : StagingPhase::Staged;
  } else {
    state.phase = CleanupIsLeft(paths, state.onlyRecordFolder) ? StagingPhase::CleanupLeft
                                                               : StagingPhase::NoRecord;
  }
  return state;
}

const char* StagingPhaseName(StagingPhase phase) {
  switch (phase) {
    case StagingPhase::Gone:
      return "gone";
    case StagingPhase::NoRecord:
      return "no-record";
    case StagingPhase::Staged:
      return "staged";
    case StagingPhase::InProgress:
      return "in-progress";
    case StagingPhase::CleanupLeft:
      return "cleanup-left";
  }
  return "";
}

bool IsRecordFolderName(const fs::path& name) {
  return boost::algorithm::iequals(name.string(), kPatchRecordDir);
}

bool HoldsOnlyRecordFolder(const fs::path& stagedDir) {
  return EveryEntry(stagedDir, IsRecordFolderName);
}

std::vector<fs::path> ListStagedEntries(const fs::path& stagedDir, bool missingIsEmpty) {
  std::vector<fs::path> names;
  if (missingIsEmpty && !Exists(StatusOf(stagedDir))) return names;
  EveryEntry(stagedDir, [&](fs::path name) {
    if (!IsRecordFolderName(name)) names.push_back(std::move(name));
    return true;
  });
  return names;
}

void RemoveFinalizeLeftovers(const fs::path& stagedDir) {
  const fs::path recordFolder = stagedDir / kPatchRecordDir;
  for (const char* leftover : kFinalizeLeftovers) {
    fs::remove_all(recordFolder / leftover);
  }
}

StagingPaths::StagingPaths(fs::path stagedDir)
    : stagedDir_(std::move(stagedDir)),
      recordFolder_(stagedDir_ / kPatchRecordDir),
      backups_(recordFolder_ / kBackupDir) {}

fs::path StagingPaths::Record() const { return recordFolder_ / kRecordFile; }
fs::path StagingPaths::Journal() const { return recordFolder_ / kJournalFile; }
fs::path StagingPaths::JournalTemporary() const {
  return recordFolder_ / (std::string(kJournalFile) + kTemporarySuffix);
}
fs::path StagingPaths::DeletionsDone() const { return recordFolder_ / kDeletionsDoneMarker; }
fs::path StagingPaths::AppliedMarker() const { return recordFolder_ / kAppliedMarker; }
fs::path StagingPaths::ChangeList() const { return backups_ / kChangeListFile; }
fs::path StagingPaths::Identities() const { return backups_ / kIdentitiesFile; }
fs::path StagingPaths::Deleted(std::size_t index) const {
  return backups_ / kDeletedDir / std::to_string(index);
}
fs::path StagingPaths::Replaced() const { return backups_ / kReplacedDir; }
fs::path StagingPaths::RecordCopy(std::size_t index) const {
  return backups_ / kRecordsDir / std::to_string(index);
}
fs::path StagingPaths::StagedLeftovers() const { return backups_ / kStagedDir; }

fs::path PatchRecordPath(const fs::path& stagedDir) {
  return stagedDir / kPatchRecordDir / kRecordFile;
}

}  // namespace PatchSystem
