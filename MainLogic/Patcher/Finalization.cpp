#include "MainLogic/Patcher/Finalization.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/SyncedFile.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/DeleteNames.h"
#include "MainLogic/Patcher/FinalizeJournal.h"
#include "MainLogic/Patcher/FinalizeMove.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/FinalizePreflight.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/PathResolution.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/Durability.h"
#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Verify/UpdateManifest.h"
#include "MainLogic/Verify/UpdateVerification.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace PatchSystem {

namespace {

const char* const kManifestFile = "versions.xml";
const char* const kNewSuffix = ".new";

using Manifest = ProductManifest<LocalVersionManifestEntry>;

// Each component of `source` raises the version of the first entry of the
// same component in `destination`, or is appended when there is none.
void MergeVersions(const Manifest& source, Manifest& destination) {
  for (const LocalVersionManifestEntry& entry : source.entries) {
    if (LocalVersionManifestEntry* existing = destination.FindEntry(entry.component)) {
      existing->version = std::max(existing->version, entry.version);
    } else {
      destination.entries.push_back(entry);
    }
  }
}

// The failure's first line, which every FinalizeError of a run begins with.
boost::format Failed(const fs::path& stagedDir, const FinalizePatchData& record) {
  return MakeFormat("Finalize patch from %s to %s FAILED.") % stagedDir % record.finalizeTo;
}

// The installation and the destination as the phases of this run take them:
// resolved once, when given through links, so that every phase (the
// deletions, the moves, the journal and its backups) works on the folders
// they resolved to; and a destination that is the installation written
// another way is the installation, whose "versions.xml" takes the versions.
void ResolveDestination(FinalizePatchData& record) {
  const fs::path installation = PatchSystemTools::ResolvedPath(fs::path(record.targetDirName));
  fs::path destination = PatchSystemTools::ResolvedPath(fs::path(record.finalizeTo));
  if (record.finalizeTo != record.targetDirName &&
      PatchSystemTools::SameFolder(destination, installation)) {
    destination = installation;
  }
  for (const auto& [given, resolved] : {std::make_pair(&record.targetDirName, installation),
                                        std::make_pair(&record.finalizeTo, destination)}) {
    if (*given == resolved.string()) continue;
    LOG_MSG(Message, MakeFormat("\t %s is taken as %s") % fs::path(*given) % resolved);
    *given = resolved.string();
  }
}

// At most this many of the paths left in place are named in the failure's
// message; the log names every one.
constexpr std::size_t kLeftPathsInMessage = 20;

// The paths of `left`, each once, quoted and separated by commas, at most
// kLeftPathsInMessage of them and then how many more there are.
std::string LeftPathsText(const std::vector<FinalizeJournal::LeftChange>& left) {
  std::vector<fs::path> paths;
  for (const FinalizeJournal::LeftChange& change : left) {
    if (std::find(paths.begin(), paths.end(), change.path) == paths.end()) {
      paths.push_back(change.path);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < paths.size() && i < kLeftPathsInMessage; ++i) {
    if (i > 0) text += ", ";
    text += LogSystem::QuotedPathText(paths[i]);
  }
  if (paths.size() > kLeftPathsInMessage) {
    text += (MakeFormat(" and %s more") % (paths.size() - kLeftPathsInMessage)).str();
  }
  return text;
}

// The patch record in `recordPath`. A record that can't be read is the
// disk's failure; one that does not parse is the update's, refused.
FinalizePatchData ReadPatchRecord(const fs::path& recordPath) {
  Platform::ClearLastError();
  const std::optional<std::string> document = FileStreams::ReadDocument(recordPath);
  if (!document) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(FileReadError(MakeFormat("Can't read %s: %s") % recordPath %
                                        LogSystem::ErrorCodeText(error))
                          << SystemErrorInfo(error) << SubjectPathInfo(recordPath.string()));
  }
  try {
    return LoadObjectFromText<FinalizePatchData>(*document);
  } catch (...) {
    THROW_WITH_NESTED(FileReadError(MakeFormat("The patch record %s does not read") % recordPath)
                      << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
  }
}

// What a failure before the first change, the exception being handled,
// left: the update refused as it stands when a check said so; otherwise
// the machine failed and nothing was touched, unless an earlier run that
// was stopped half-way changed the installation. Call only inside a catch
// handler.
FinalizeOutcome OutcomeBeforeChanges(bool resumed) {
  if (resumed) return FinalizeOutcome::PartlyApplied;
  try {
    throw;
  } catch (const boost::exception& error) {
    if (IsRefusal(error)) return FinalizeOutcome::RefusedUntouched;
  } catch (...) {
  }
  return FinalizeOutcome::FailedBeforeChange;
}

// The manifest of a destination that is itself a staged patch describes
// its tree before this patch was moved into it: it is written again from
// the tree as it is now, with the merged record's names. No publisher
// signed the merge, so a signature it had goes: the merged update is
// checked for integrity alone.
void RewriteDestinationManifest(const fs::path& destination, const FinalizePatchData& target,
                                FinalizeJournal& journal) {
  const Verify::UpdateDocuments documents = Verify::StagedDocuments(destination);
  if (!fs::exists(documents.manifest)) return;
  const std::string text = Verify::FormatManifest(
      Verify::ManifestOfTree(destination, target.forDelete, target.versions.entries));
  journal.BeforeRecordWrite(documents.manifest);
  const fs::path newName = documents.manifest.string() + kNewSuffix;
  std::ofstream out = FileStreams::OpenForWriting(newName, std::ios::binary);
  out << text;
  FileStreams::CloseAndSync(out, newName);
  TransientRetry::Rename(newName, documents.manifest);
  if (fs::exists(documents.signature)) {
    journal.BeforeRecordWrite(documents.signature);
    fs::remove(documents.signature);
  }
}

// The record's file as it will be rewritten: a document saved to its ".new"
// name, then renamed over it, with the journal told before and after. The
// folder is synced once, after the second rename, which puts both names on
// the disk. That sync stays before the launcher's restart: on a journalling
// file system it puts the moves made before it on the disk as well, so a
// power cut after the restart does not leave the new files beside the old
// versions with nothing pending that a hand-over would complete.
template <class Save>
void RewriteRecordFile(const fs::path& file, FinalizeJournal& journal, Save save) {
  journal.BeforeRecordWrite(file);
  const fs::path newName(file.native() + fs::path(kNewSuffix).native());
  save(newName);
  TransientRetry::Rename(newName, file);
  journal.AfterRecordWrite();
  SyncFolderOf(file);
}

}  // namespace

Finalization::Finalization(fs::path stagedDir, FinalizeOptions options)
    : stagedDir_(std::move(stagedDir)), options_(std::move(options)) {}

Finalization::~Finalization() = default;

Finalization::Prepared Finalization::Prepare() {
  try {
    if (!ReadRecord()) return Prepared::OnlyCleanupLeft;
    // What was published, and nothing else, is applied. The check reads
    // every staged file, so it runs beside the rest of the pre-flight and
    // is reported after it, as if it had run last. A run that resumes an
    // interrupted one finds part of the update moved already: the run that
    // began it checked it before its first change.
    std::optional<Verify::UpdateCheck> check;
    if (!resumed_) {
      check.emplace(stagedDir_, record_, options_.trustedKeys, Verify::StagedDocuments(stagedDir_));
    }
    // Nothing is deleted or moved unless all of it can be.
    CheckUpdateCanBeApplied(stagedDir_, record_, options_.launcher);
    const Verify::Assurance assurance = check ? check->Finish() : Verify::Assurance::CheckedBefore;
    if (options_.assurance != nullptr) *options_.assurance = assurance;
  } catch (...) {
    // An interrupted run may have changed the installation already: what
    // stops this one then leaves it partly applied, not untouched.
    THROW_WITH_NESTED(FinalizeError(Failed(stagedDir_, record_))
                      << FinalizeOutcomeInfo(OutcomeBeforeChanges(resumed_)));
  }
  BeginJournal();
  return Prepared::Ready;
}

// Reads the staging state and the record into `record_`; false when only
// an interrupted clean-up is left.
bool Finalization::ReadRecord() {
  const fs::path recordPath = PatchRecordPath(stagedDir_);
  LOG_MSG(Message, MakeFormat("Finalize: read patch info from %s ") % recordPath);
  const StagingPhase phase = ReadStagingState(stagedDir_).phase;
  resumed_ = phase == StagingPhase::InProgress;
  if (phase == StagingPhase::CleanupLeft) {
    LOG_MSG(Message, "\t The patch was applied by an interrupted run - cleanup patch tmp dir.");
    return false;
  }
  if (phase != StagingPhase::Staged && !resumed_) {
    BOOST_THROW_EXCEPTION(
        FileReadError(MakeFormat("The patch record %s does not exist") % recordPath)
        << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(recordPath.string())
        << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
  }
  record_ = ReadPatchRecord(recordPath);
  // Without a destination every move would land relative to the current
  // directory: refuse before anything is touched.
  if (record_.finalizeTo.empty() || record_.targetDirName.empty()) {
    BOOST_THROW_EXCEPTION(
        FinalizeError(MakeFormat("The patch record %s names no destination") % recordPath)
        << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(recordPath.string())
        << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
  }
  if (PatchSystemTools::SamePathText(fs::path(record_.finalizeTo), stagedDir_)) {
    LOG_MSG(
        Message,
        "Finalize applied to folder that already was a finalize target - use targetDir instead");
    LOG_ASSERT(record_.targetDirName != stagedDir_);
    record_.finalizeTo = record_.targetDirName;
  }
  ResolveDestination(record_);
  LOG_MSG(Message, MakeFormat("Finalizing path %s to %s") % stagedDir_ % record_.finalizeTo);
  return true;
}

void Finalization::BeginJournal() {
  journal_ = std::make_unique<FinalizeJournal>(stagedDir_, fs::path(record_.finalizeTo), resumed_);
  try {
    journal_->Begin();
  } catch (...) {
    // Only the staged record folder was written to, unless an earlier run
    // had begun the update; what was written there goes again.
    if (!resumed_) journal_->Discard();
    THROW_WITH_NESTED(FinalizeError(Failed(stagedDir_, record_))
                      << FinalizeOutcomeInfo(resumed_ ? FinalizeOutcome::PartlyApplied
                                                      : FinalizeOutcome::FailedBeforeChange));
  }
}

void Finalization::Apply() {
  LOG_ASSERT(journal_ != nullptr);
  try {
    ApplyDeletions();
    MoveStagedFiles();
    journal_->SetStagedTreeAside();
    if (record_.finalizeTo == record_.targetDirName) {
      UpdateInstalledVersions();
    } else {
      SyncDestinationRecord();
    }
  } catch (...) {
    FailAfterChanges();
  }
}

// Each name of the delete list is set aside in the journal. A name is taken
// below the destination, and one that leads anywhere else fails the run
// (the pre-flight has refused it already; this is the last line).
void Finalization::ApplyDeletions() {
  if (record_.forDelete.empty()) return;
  LOG_MSG(Message, MakeFormat(kLogDeleteFiles) % record_.finalizeTo);
  const fs::path marker = StagingPaths(stagedDir_).DeletionsDone();
  if (fs::exists(marker)) {
    LOG_MSG(Message, "\t files were deleted by an interrupted run");
    return;
  }
  LOG_MSG(Debug, "Delete files:");
  const fs::path destination(record_.finalizeTo);
  std::size_t index = 0;
  for (const std::string& name : record_.forDelete) {
    journal_->Delete(index++, PatchSystemTools::CheckedDeleteTarget(destination, name));
  }
  LOG_MSG(Debug, "Delete files done.");
  Platform::ClearLastError();
  std::ofstream markerFile = FileStreams::OpenForWriting(marker);
  if (!markerFile) BOOST_THROW_EXCEPTION(SystemFailure("create", marker, LastSystemError()));
  journal_->MarkerCreated(marker);
}

void Finalization::MoveStagedFiles() {
  LOG_MSG(Message, MakeFormat(kLogMoveAll) % stagedDir_ % record_.finalizeTo);
  LOG_MSG(Debug, stagedDir_.string());
  MoveStagedTree(stagedDir_, fs::path(record_.finalizeTo), *journal_);
}

// The installation's "versions.xml" takes the patch's component versions.
void Finalization::UpdateInstalledVersions() {
  const fs::path manifestPath = fs::path(record_.targetDirName) / kManifestFile;
  if (record_.versions.entries.empty()) return;
  Manifest manifest;
  if (fs::exists(manifestPath)) {
    LOG_MSG(Message, MakeFormat(kLogManifestFound) % manifestPath);
    manifest.InitFromFile(manifestPath);
  }
  MergeVersions(record_.versions, manifest);
  RewriteRecordFile(manifestPath, *journal_, [&](const fs::path& newName) {
    manifest.SaveTo(newName.string(), FileStreams::FolderSync::ByCaller);
  });
}

// A destination that is itself a staged patch takes this patch's delete list
// and versions into its own record, so that finalizing it later applies both.
void Finalization::SyncDestinationRecord() {
  const fs::path recordPath = PatchRecordPath(fs::path(record_.finalizeTo));
  if (!fs::exists(recordPath.parent_path())) {
    fs::create_directory(recordPath.parent_path());
    journal_->Created(recordPath.parent_path());
  }
  LOG_MSG(Message, "\tTarget is not final - sync finalize data for future usage");
  LOG_MSG(Message, MakeFormat("\t\tread finalize data from target %s ") % recordPath);

  FinalizePatchData target;
  if (const std::optional<std::string> document = FileStreams::ReadDocument(recordPath)) {
    target = LoadObjectFromText<FinalizePatchData>(*document);
  }
  if (target.targetDirName.empty()) {
    target.finalizeTo = record_.targetDirName;
    target.targetDirName = record_.targetDirName;
  }
  LOG_MSG(Message, "\t\tsync delete_files list");
  target.forDelete.insert(record_.forDelete.begin(), record_.forDelete.end());
  LOG_MSG(Message, "\t\tsync component versions");
  MergeVersions(record_.versions, target.versions);
  RewriteRecordFile(recordPath, *journal_, [&](const fs::path& newName) {
    SaveObjectToFile(newName, target, kPatchRecordRoot, FileStreams::FolderSync::ByCaller);
  });
  RewriteDestinationManifest(fs::path(record_.finalizeTo), target, *journal_);
}

void Finalization::MakeDurable(IfNotDurable ifNot) {
  LOG_ASSERT(journal_ != nullptr);
  const fs::path destination(record_.finalizeTo);
  try {
    Platform::ClearLastError();
    if (!Platform::SyncFileSystem(destination.c_str())) {
      BOOST_THROW_EXCEPTION(
          SystemFailure("sync the file system of", destination, LastSystemError()));
    }
  } catch (...) {
    if (ifNot == IfNotDurable::PutBack) FailAfterChanges();
    // Whatever was started runs on the update now: it stays, with its
    // record, for a later finalize to make durable and clean up.
    THROW_WITH_NESTED(FinalizeError(MakeFormat("%s The update is in place but could not be made "
                                               "durable; its record is kept, and running the "
                                               "finalize again completes it.") %
                                    Failed(stagedDir_, record_).str())
                      << FinalizeOutcomeInfo(FinalizeOutcome::PartlyApplied));
  }
}

bool Finalization::MarkApplied() {
  LOG_MSG(Message, kLogCleanup);
  const StagingPaths paths(stagedDir_);
  // A record that is gone already was renamed by an interrupted clean-up.
  boost::system::error_code error;
  if (fs::exists(paths.Record(), error))
    fs::rename(paths.Record(), paths.AppliedMarker(), error);
  else
    error.clear();
  if (error) {
    LOG_MSG(Warning, MakeFormat("Can't cleanup temp directories: %s (%s)") %
                         LogSystem::ErrorCodeText(error) % stagedDir_);
  }
  return !error;
}

bool Finalization::RemoveStagedDirectory() {
  try {
    RemoveAppliedStagedDirectory(stagedDir_);
    return true;
  } catch (const boost::exception& failure) {
    const boost::system::error_code* error = boost::get_error_info<SystemErrorInfo>(failure);
    LOG_MSG(Warning, MakeFormat("Can't cleanup temp directories: %s (%s)") %
                         LogSystem::ErrorCodeText(error ? *error : LastSystemError()) % stagedDir_);
    return false;
  }
}

// Puts back what the journal lists after the failure being handled, and
// throws the FinalizeError that says what the installation was left as,
// with that failure nested.
//
// A run goes forward from whatever the journal, the backups and the staged
// tree show, and never puts back what an earlier run did. So where the
// installation is left holding part of the update, a later run completes it
// exactly when the step that failed succeeds then: the message says so, and
// promises no more, since the cause of the failure (a file the system won't
// let go, a broken disk) may well outlast this run.
void Finalization::FailAfterChanges() {
  const std::string failed = Failed(stagedDir_, record_).str();
  FinalizeJournal& journal = *journal_;
  if (journal.Resumed()) {
    THROW_WITH_NESTED(
        FinalizeError(MakeFormat("%s An interrupted run had applied part of the update, which is "
                                 "not put back; running the finalize again goes on from there, "
                                 "and completes the update when the step that failed succeeds.") %
                      failed)
        << FinalizeOutcomeInfo(FinalizeOutcome::PartlyApplied));
  }
  if (journal.Size() == 0) {
    // The first change itself failed: nothing is to be put back, and the
    // update was never begun.
    journal.Discard();
    THROW_WITH_NESTED(FinalizeError(MakeFormat("%s Nothing was changed.") % failed)
                      << FinalizeOutcomeInfo(FinalizeOutcome::FailedBeforeChange));
  }
  const std::size_t changes = journal.Size();
  LOG_MSG(Warning, MakeFormat("The update of %s failed; putting back %s changes") %
                       record_.finalizeTo % changes);
  const std::vector<FinalizeJournal::LeftChange> left = journal.RollBack();
  if (left.empty()) {
    journal.Discard();
    THROW_WITH_NESTED(FinalizeError(MakeFormat("%s The update was rolled back; the installation "
                                               "is as it was before.") %
                                    failed)
                      << FinalizeOutcomeInfo(FinalizeOutcome::RolledBack));
  }
  LOG_MSG(Warning, MakeFormat("Left in place (%s of %s changes; the record, the journal and the "
                              "backups are kept):") %
                       left.size() % changes);
  for (const FinalizeJournal::LeftChange& change : left) {
    LOG_MSG(Warning, MakeFormat("\t%s (%s)") % change.change % change.cause);
  }
  THROW_WITH_NESTED(
      FinalizeError(MakeFormat("%s Putting the update back failed for %s of its %s changes, "
                               "left in place: %s. Every other change was put back; the "
                               "record and the journal are kept, and running the finalize "
                               "again goes on from there, and completes the update when the "
                               "step that failed succeeds.") %
                    failed % left.size() % changes % LeftPathsText(left))
      << FinalizeOutcomeInfo(FinalizeOutcome::PartlyApplied)
      << SubjectPathInfo(left.front().path.string()));
}

void RemoveAppliedStagedDirectory(const fs::path& stagedDir) {
  // Everything but the record folder first: what is left of a removal that
  // is stopped half-way then still reads as an interrupted clean-up.
  const auto remove = [](const fs::path& path) {
    boost::system::error_code error;
    fs::remove_all(path, error);
    if (error) BOOST_THROW_EXCEPTION(SystemFailure("remove", path, error));
  };
  for (const fs::path& name : ListStagedEntries(stagedDir, true)) remove(stagedDir / name);
  remove(stagedDir);
}

}  // namespace PatchSystem
