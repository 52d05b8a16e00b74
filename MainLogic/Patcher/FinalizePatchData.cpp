#include "MainLogic/Patcher/FinalizePatchData.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/DeleteNames.h"
#include "MainLogic/Patcher/FinalizeJournal.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/FinalizePreflight.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/PathResolution.h"
#include "MainLogic/Patcher/RecordDirectory.h"
#include "MainLogic/Platform/DirectoryListing.h"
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

// Each name of the delete list is set aside in the journal. A name is taken
// below the destination, and one that leads anywhere else fails the run
// (the pre-flight has refused it already; this is the last line).
void ApplyDeletions(const fs::path& pathToAppliedPatch, const FinalizePatchData& patchInfo,
                    FinalizeJournal& journal) {
  if (patchInfo.forDelete.empty()) return;
  LOG_MSG(Message, MakeFormat(kLogDeleteFiles) % patchInfo.finalizeTo);
  const fs::path marker = pathToAppliedPatch / kPatchRecordDir / kDeletionsDoneMarker;
  if (fs::exists(marker)) {
    LOG_MSG(Message, "\t files were deleted by an interrupted run");
    return;
  }
  LOG_MSG(Debug, "Delete files:");
  const fs::path destination(patchInfo.finalizeTo);
  std::size_t index = 0;
  for (const std::string& name : patchInfo.forDelete) {
    journal.Delete(index++, PatchSystemTools::CheckedDeleteTarget(destination, name));
  }
  LOG_MSG(Debug, "Delete files done.");
  Platform::ClearLastError();
  std::ofstream markerFile = FileStreams::OpenForWriting(marker);
  if (!markerFile) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(
        IoError(MakeFormat("Can't create %s: %s") % marker % LogSystem::ErrorCodeText(error))
        << SystemErrorInfo(error) << SubjectPathInfo(marker.string()));
  }
  journal.MarkerCreated(marker);
}

void MoveStagedFiles(const fs::path& pathToAppliedPatch, const FinalizePatchData& patchInfo,
                     FinalizeJournal& journal) {
  LOG_MSG(Message, MakeFormat(kLogMoveAll) % pathToAppliedPatch % patchInfo.finalizeTo);
  PatchSystemTools::FileFilter filter;
  filter.baseDir = pathToAppliedPatch;
  LOG_MSG(Debug, pathToAppliedPatch.string());
  filter.AddExcludeMask((fs::path(kPatchRecordDir) / "*").string());
  filter.AddExcludeMask(kPatchRecordDir);
  PatchSystemTools::CopyDir(pathToAppliedPatch, fs::path(patchInfo.finalizeTo), &filter, nullptr,
                            PatchSystemTools::Overwrite + PatchSystemTools::Move, &journal);
}

// The installation's "versions.xml" takes the patch's component versions.
void UpdateInstalledVersions(const FinalizePatchData& patchInfo, FinalizeJournal& journal) {
  const fs::path manifestPath = fs::path(patchInfo.targetDirName) / kManifestFile;
  Manifest manifest;
  if (patchInfo.versions.entries.empty()) return;
  if (fs::exists(manifestPath)) {
    LOG_MSG(Message, MakeFormat(kLogManifestFound) % manifestPath);
    manifest.InitFromFile(manifestPath);
  }
  MergeVersions(patchInfo.versions, manifest);
  journal.BeforeRecordWrite(manifestPath);
  const std::string newName = manifestPath.string() + kNewSuffix;
  manifest.SaveTo(newName);
  TransientRetry::Rename(fs::path(newName), manifestPath);
  journal.AfterRecordWrite();
  SyncFolderOf(manifestPath);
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

// A destination that is itself a staged patch takes this patch's delete list
// and versions into its own record, so that finalizing it later applies both.
void SyncDestinationRecord(const FinalizePatchData& patchInfo, FinalizeJournal& journal) {
  const fs::path recordPath = PatchRecordPath(fs::path(patchInfo.finalizeTo));
  if (!fs::exists(recordPath.parent_path())) {
    fs::create_directory(recordPath.parent_path());
    journal.Created(recordPath.parent_path());
  }
  LOG_MSG(Message, "\tTarget is not final - sync finalize data for future usage");
  LOG_MSG(Message, MakeFormat("\t\tread finalize data from target %s ") % recordPath);

  FinalizePatchData target;
  if (const std::optional<std::string> document = FileStreams::ReadDocument(recordPath)) {
    target = LoadObjectFromText<FinalizePatchData>(*document);
  }
  if (target.targetDirName.empty()) {
    target.finalizeTo = patchInfo.targetDirName;
    target.targetDirName = patchInfo.targetDirName;
  }
  LOG_MSG(Message, "\t\tsync delete_files list");
  target.forDelete.insert(patchInfo.forDelete.begin(), patchInfo.forDelete.end());
  LOG_MSG(Message, "\t\tsync component versions");
  MergeVersions(patchInfo.versions, target.versions);

  journal.BeforeRecordWrite(recordPath);
  const std::string newName = recordPath.string() + kNewSuffix;
  SaveObjectToFile(fs::path(newName), target, kPatchRecordRoot);
  TransientRetry::Rename(fs::path(newName), recordPath);
  journal.AfterRecordWrite();
  SyncFolderOf(recordPath);
  RewriteDestinationManifest(fs::path(patchInfo.finalizeTo), target, journal);
}

// Everything the update moved and wrote is on the disk before the record
// that would apply it again goes: one sync of the destination's file system
// (which holds the staged directory too), not one per file.
void MakeDurable(const FinalizePatchData& patchInfo) {
  const fs::path destination(patchInfo.finalizeTo);
  if (!Platform::SyncFileSystem(destination.c_str())) {
    throw fs::filesystem_error("sync the file system", destination, LastSystemError());
  }
}

// Marks the update applied: the record is not deleted but renamed to the
// applied marker, in one step, so that a run resumed after that point knows
// the update was applied and never applies the delete list again (the
// deletion marker goes with the record directory, later).
void MarkApplied(const fs::path& pathToAppliedPatch, boost::system::error_code& error) {
  // A record that is gone already was renamed by an interrupted clean-up.
  boost::system::error_code missing;
  if (fs::exists(PatchRecordPath(pathToAppliedPatch), missing)) {
    fs::rename(PatchRecordPath(pathToAppliedPatch),
               pathToAppliedPatch / kPatchRecordDir / kAppliedMarker, error);
  }
}

void RemoveStagedDirectory(const fs::path& pathToAppliedPatch, bool keepBackups,
                           boost::system::error_code& error) {
  MarkApplied(pathToAppliedPatch, error);
  if (!error && !keepBackups) RemoveAppliedStagedDirectory(pathToAppliedPatch, error);
}

// True when the staged directory, whose record is missing, is what an
// interrupted clean-up leaves: the applied marker, or a record directory
// that holds nothing but what the clean-up removes after the marker (the
// journal, its backups, the deletion marker; a removal goes in any order). A
// staged directory with nothing at all in it stays a missing record: only
// the last step of the removal can leave one, and so can a launcher that
// staged nothing.
bool CleanupWasInterrupted(const fs::path& pathToAppliedPatch) {
  const fs::path recordDir = pathToAppliedPatch / kPatchRecordDir;
  if (fs::is_regular_file(recordDir / kAppliedMarker)) return true;
  if (!fs::is_directory(fs::symlink_status(recordDir))) return false;
  for (fs::directory_iterator it(recordDir), end; it != end; ++it) {
    const fs::path name = it->path().filename();
    if (std::none_of(std::begin(kFinalizeLeftovers), std::end(kFinalizeLeftovers),
                     [&](const char* leftover) { return name == leftover; })) {
      return false;
    }
  }
  for (fs::directory_iterator it(pathToAppliedPatch), end; it != end; ++it) {
    if (it->path().filename() != kPatchRecordDir) return false;
  }
  return true;
}

void CleanUp(const fs::path& pathToAppliedPatch, bool keepBackups) {
  boost::system::error_code error;
  RemoveStagedDirectory(pathToAppliedPatch, keepBackups, error);
  if (error) {
    LOG_MSG(Warning, MakeFormat("Can't cleanup temp directories: %s (%s)") %
                         LogSystem::ErrorCodeText(error) % pathToAppliedPatch);
  }
}

// The installation and the destination as the steps of this run take them:
// resolved once, when given through links, so that every step (the
// deletions, the moves, the journal and its backups) works on the folders
// they resolved to; and a destination that is the installation written
// another way is the installation, whose "versions.xml" takes the versions.
void ResolveDestination(FinalizePatchData& patchInfo) {
  const fs::path installation = PatchSystemTools::ResolvedPath(fs::path(patchInfo.targetDirName));
  fs::path destination = PatchSystemTools::ResolvedPath(fs::path(patchInfo.finalizeTo));
  if (patchInfo.finalizeTo != patchInfo.targetDirName &&
      PatchSystemTools::SameFolder(destination, installation)) {
    destination = installation;
  }
  for (const auto& [given, resolved] : {std::make_pair(&patchInfo.targetDirName, installation),
                                        std::make_pair(&patchInfo.finalizeTo, destination)}) {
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
// the machine failed and nothing was touched, unless the journal of an
// earlier run that was stopped half-way is there. Call only inside a catch
// handler.
FinalizeOutcome OutcomeBeforeChanges(const fs::path& pathToAppliedPatch) {
  if (FinalizeWasInterrupted(pathToAppliedPatch)) return FinalizeOutcome::PartlyApplied;
  try {
    throw;
  } catch (const boost::exception& error) {
    if (IsRefusal(error)) return FinalizeOutcome::RefusedUntouched;
  } catch (...) {
  }
  return FinalizeOutcome::FailedBeforeChange;
}

// Puts back what `journal` lists after the failure being handled, and
// throws the FinalizeError that says what the installation was left as,
// with that failure nested.
//
// A run goes forward from whatever the journal, the backups and the staged
// tree show, and never puts back what an earlier run did. So where the
// installation is left holding part of the update, a later run completes it
// exactly when the step that failed succeeds then: the message says so, and
// promises no more, since the cause of the failure (a file the system won't
// let go, a broken disk) may well outlast this run.
[[noreturn]] void FailAfterChanges(const fs::path& pathToAppliedPatch,
                                   const FinalizePatchData& patchInfo, FinalizeJournal& journal) {
  const boost::format failed = MakeFormat("Finalize patch from %s to %s FAILED.") %
                               pathToAppliedPatch % patchInfo.finalizeTo;
  if (journal.Resumed()) {
    THROW_WITH_NESTED(
        FinalizeError(MakeFormat("%s An interrupted run had applied part of the update, which is "
                                 "not put back; running the finalize again goes on from there, "
                                 "and completes the update when the step that failed succeeds.") %
                      failed.str())
        << FinalizeOutcomeInfo(FinalizeOutcome::PartlyApplied));
  }
  if (journal.Size() == 0) {
    // The first change itself failed: nothing is to be put back, and the
    // update was never begun.
    journal.Discard();
    THROW_WITH_NESTED(FinalizeError(MakeFormat("%s Nothing was changed.") % failed.str())
                      << FinalizeOutcomeInfo(FinalizeOutcome::FailedBeforeChange));
  }
  const std::size_t changes = journal.Size();
  LOG_MSG(Warning, MakeFormat("The update of %s failed; putting back %s changes") %
                       patchInfo.finalizeTo % changes);
  const std::vector<FinalizeJournal::LeftChange> left = journal.RollBack();
  if (left.empty()) {
    journal.Discard();
    THROW_WITH_NESTED(FinalizeError(MakeFormat("%s The update was rolled back; the installation "
                                               "is as it was before.") %
                                    failed.str())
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
                    failed.str() % left.size() % changes % LeftPathsText(left))
      << FinalizeOutcomeInfo(FinalizeOutcome::PartlyApplied)
      << SubjectPathInfo(left.front().path.string()));
}

}  // namespace

fs::path PatchRecordPath(const fs::path& stagedDir) {
  return stagedDir / kPatchRecordDir / kRecordFile;
}

bool FinalizeWasInterrupted(const fs::path& stagedDir) {
  boost::system::error_code error;
  return fs::exists(stagedDir / kPatchRecordDir / kJournalFile, error);
}

bool ListStagedEntries(const fs::path& stagedDir, std::vector<fs::path>* names) {
  Platform::DirectoryListing listing;
  if (!listing.Open(stagedDir.c_str())) return false;
  while (listing.Next()) {
    fs::path name(listing.Name());
    if (name != kPatchRecordDir) names->push_back(std::move(name));
  }
  return !listing.Failed();
}

void RemoveAppliedStagedDirectory(const fs::path& stagedDir, boost::system::error_code& error) {
  // Everything but the record directory first: what is left of a removal
  // that is stopped half-way then still reads as an interrupted clean-up.
  std::vector<fs::path> names;
  if (!ListStagedEntries(stagedDir, &names)) {
    const Platform::LastErrorValues failure = Platform::ReadLastError();
    if (names.empty() && Platform::IsNotFoundError(failure)) return;
    error = SystemErrorCode(failure);
    return;
  }
  for (const fs::path& name : names) {
    if (!error) fs::remove_all(stagedDir / name, error);
  }
  if (!error) fs::remove_all(stagedDir, error);
}

void RemoveFinalizeLeftovers(const fs::path& stagedDir) {
  const fs::path recordDir = stagedDir / kPatchRecordDir;
  for (const char* leftover : kFinalizeLeftovers) {
    fs::remove_all(recordDir / leftover);
  }
}

void FinalizePatchData::Finalize(const fs::path& pathToAppliedPatch,
                                 const FinalizeOptions& options) {
  const fs::path recordPath = PatchRecordPath(pathToAppliedPatch);
  FinalizePatchData patchInfo;
  try {
    LOG_MSG(Message, MakeFormat("Finalize: read patch info from %s ") % recordPath);
    if (!fs::exists(recordPath)) {
      if (CleanupWasInterrupted(pathToAppliedPatch)) {
        LOG_MSG(Message, "\t The patch was applied by an interrupted run - cleanup patch tmp dir.");
        CleanUp(pathToAppliedPatch, false);
        LOG_MSG(Message, kLogFinalizeDone);
        return;
      }
      BOOST_THROW_EXCEPTION(
          FileReadError(MakeFormat("The patch record %s does not exist") % recordPath)
          << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(recordPath.string())
          << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
    }
    patchInfo = ReadPatchRecord(recordPath);
    // Without a destination every move would land relative to the current
    // directory: refuse before anything is touched.
    if (patchInfo.finalizeTo.empty() || patchInfo.targetDirName.empty()) {
      BOOST_THROW_EXCEPTION(
          FinalizeError(MakeFormat("The patch record %s names no destination") % recordPath)
          << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(recordPath.string())
          << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
    }

    if (PatchSystemTools::SamePathText(fs::path(patchInfo.finalizeTo), pathToAppliedPatch)) {
      LOG_MSG(
          Message,
          "Finalize applied to folder that already was a finalize target - use targetDir instead");
      LOG_ASSERT(patchInfo.targetDirName != pathToAppliedPatch);
      patchInfo.finalizeTo = patchInfo.targetDirName;
    }
    ResolveDestination(patchInfo);
    LOG_MSG(Message,
            MakeFormat("Finalizing path %s to %s") % pathToAppliedPatch % patchInfo.finalizeTo);

    // Nothing is deleted or moved unless all of it can be.
    CheckUpdateCanBeApplied(pathToAppliedPatch, patchInfo, options.launcher);
    // What was published, and nothing else, is applied; checked last, as
    // it reads every staged file. A run that resumes an interrupted one
    // finds part of the update moved already: the run that began it
    // checked it before its first change.
    const Verify::Assurance assurance =
        FinalizeWasInterrupted(pathToAppliedPatch)
            ? Verify::Assurance::CheckedBefore
            : Verify::VerifyStagedUpdate(pathToAppliedPatch, patchInfo, options.trustedKeys,
                                         Verify::StagedDocuments(pathToAppliedPatch));
    if (options.assurance != nullptr) *options.assurance = assurance;
  } catch (...) {
    // An interrupted run may have changed the installation already: what
    // stops this one then leaves it partly applied, not untouched.
    THROW_WITH_NESTED(FinalizeError(MakeFormat("Finalize patch from %s to %s FAILED.") %
                                    pathToAppliedPatch % patchInfo.finalizeTo)
                      << FinalizeOutcomeInfo(OutcomeBeforeChanges(pathToAppliedPatch)));
  }

  FinalizeJournal journal(pathToAppliedPatch, fs::path(patchInfo.finalizeTo));
  try {
    journal.Begin();
    if (options.beforeFirstChange) options.beforeFirstChange();
  } catch (...) {
    // Only the staged record directory was written to, unless an earlier
    // run had begun the update; what was written there goes again.
    if (!journal.Resumed()) journal.Discard();
    THROW_WITH_NESTED(FinalizeError(MakeFormat("Finalize patch from %s to %s FAILED.") %
                                    pathToAppliedPatch % patchInfo.finalizeTo)
                      << FinalizeOutcomeInfo(journal.Resumed()
                                                 ? FinalizeOutcome::PartlyApplied
                                                 : FinalizeOutcome::FailedBeforeChange));
  }
  try {
    ApplyDeletions(pathToAppliedPatch, patchInfo, journal);
    MoveStagedFiles(pathToAppliedPatch, patchInfo, journal);
    journal.SetStagedTreeAside();
    if (patchInfo.finalizeTo == patchInfo.targetDirName) {
      UpdateInstalledVersions(patchInfo, journal);
    } else {
      SyncDestinationRecord(patchInfo, journal);
    }
    if (!options.whenInPlace) MakeDurable(patchInfo);
  } catch (...) {
    FailAfterChanges(pathToAppliedPatch, patchInfo, journal);
  }

  std::exception_ptr callerFailure;
  if (options.whenInPlace) {
    try {
      options.whenInPlace();
    } catch (...) {
      callerFailure = std::current_exception();
    }
    try {
      MakeDurable(patchInfo);
    } catch (...) {
      // Whatever the caller started runs on the update now: it stays, with
      // its record, for a later finalize to make durable and clean up.
      THROW_WITH_NESTED(
          FinalizeError(MakeFormat("Finalize patch from %s to %s FAILED. The update is in place "
                                   "but could not be made durable; its record is kept, and "
                                   "running the finalize again completes it.") %
                        pathToAppliedPatch % patchInfo.finalizeTo)
          << FinalizeOutcomeInfo(FinalizeOutcome::PartlyApplied));
    }
  }

  LOG_MSG(Message, kLogCleanup);
  CleanUp(pathToAppliedPatch, options.callerRemovesBackups);
  LOG_MSG(Message, kLogFinalizeDone);
  if (callerFailure) std::rethrow_exception(callerFailure);
}

}  // namespace PatchSystem
