// The finalize of one staged update, as the phases a caller runs in order:
//
//   Prepare -> Apply -> MakeDurable -> MarkApplied -> RemoveStagedDirectory
//
// The watchdog starts the launcher between Apply and MakeDurable, so that
// the launcher's restart does not wait for the disk; FinalizePatchData::
// Finalize runs the phases without a pause. Each phase logs its Message
// lines (FinalizePatchData.h) and either returns its outcome or throws
// PatchSystem::FinalizeError "Finalize patch from %s to %s FAILED." with the
// first failure nested and a FinalizeOutcomeInfo (FinalizeOutcome.h) that
// says what was left. Where a phase leaves the staging directory in each
// state, and what a rerun then does, is StagingState.h's table.
#pragma once

#include <memory>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Core/Process/Params.h"
#include "MainLogic/Patcher/FinalizePatchData.h"

namespace PatchSystem {

class FinalizeJournal;

class Finalization {
 public:
  // What Prepare found.
  enum class Prepared {
    // The update passed its checks and its journal is on the disk: Apply
    // is next (also when an earlier run was stopped half-way: Apply then
    // goes on forward from what that run left).
    Ready,
    // An earlier run applied the update and was stopped in its clean-up:
    // only RemoveStagedDirectory is left.
    OnlyCleanupLeft,
  };

  // What MakeDurable does when the sync fails.
  enum class IfNotDurable {
    // Put every change back (nothing runs on the update yet).
    PutBack,
    // Keep the update in place with its record and journal, for a rerun to
    // complete (the launcher runs on it already).
    Keep,
  };

  // The finalize of the staged directory `stagedDir`. When
  // `options.launcher` is given, the pre-flight also checks that it will be
  // able to start: its working directory exists, and its executable, as the
  // update will leave it, is a file the system can run. The update is
  // checked against its manifest with `options.trustedKeys`, and
  // `options.assurance` told the result (FinalizePatchData.h). Reads
  // nothing yet.
  explicit Finalization(boost::filesystem::path stagedDir,
                        FinalizeOptions options = FinalizeOptions());
  ~Finalization();
  Finalization(const Finalization&) = delete;
  Finalization& operator=(const Finalization&) = delete;

  // Reads the staging state and the record, takes the record's
  // installation and destination as they resolve (links on their way are
  // resolved once, here, and every later phase works on what they resolved
  // to; a destination that names the installation another way is the
  // installation), checks that the whole update can be applied
  // (CheckUpdateCanBeApplied) and that what is staged is what was published
  // (Verify::VerifyStagedUpdate; a run that resumes an interrupted one
  // takes the check that run made), then writes the journal
  // (FinalizeJournal.h).
  // Throws FinalizeError:
  // - RefusedUntouched: the record is missing (cause "The patch record %s
  //   does not exist"), does not parse, names no destination, or the
  //   pre-flight or the check against the manifest refused the update;
  // - FailedBeforeChange: the record, a file the pre-flight reads or the
  //   staging directory could not be read, or the journal could not be
  //   written or synced; nothing was touched;
  // - PartlyApplied: any of these in a run that resumes an earlier run's
  //   update (which is never put back).
  Prepared Prepare();

  // Deletes the record's delete list in the destination, moves every staged
  // file (except the record folder) over the destination's file of the same
  // relative name, sets what is left of the staged tree aside, and merges
  // the versions into the installation's "versions.xml" (final destination)
  // or into the destination's own patch record (a staged destination, whose
  // manifest is then written again from its tree, unsigned).
  // Nothing is destroyed on the way: what is deleted or replaced is kept in
  // the journal. When a step fails, puts every change back, the last
  // first, and throws FinalizeError:
  // - FailedBeforeChange: the first change itself failed;
  // - RolledBack: every change was put back; the message goes on "The
  //   update was rolled back; the installation is as it was before.";
  // - PartlyApplied: some changes could not be put back. Each is logged
  //   (Warning, with its path and the cause) and left as it is, every other
  //   change is put back all the same, the message names the paths left in
  //   place, and the error carries the first as its SubjectPathInfo
  //   (ReasonCode.h). Also when the run resumed one that an earlier run had
  //   begun, which is never put back. The journal, the backups and the
  //   record are kept, consistent with what is left, and a rerun goes on
  //   forward from there: it completes the update when the step that
  //   failed succeeds then (the message promises no more).
  void Apply();

  // Makes everything Apply changed durable: one sync of the destination's
  // file system (which holds the staged directory too), not one per file.
  // A failure is thrown as FinalizeError: RolledBack or PartlyApplied as
  // Apply's with PutBack; with Keep, PartlyApplied "The update is in place
  // but could not be made durable; its record is kept, and running the
  // finalize again completes it." (a rerun has only the sync and the
  // clean-up left).
  void MakeDurable(IfNotDurable ifNot);

  // Marks the update applied: logs kLogCleanup and renames the record to
  // the applied marker, in one step, so that a run resumed after that point
  // knows the update was applied and never applies the delete list again.
  // A rename that fails is only a Warning ("Can't cleanup temp directories:
  // ..."): the update is whole, and a rerun completes the clean-up. False
  // then.
  bool MarkApplied();

  // Removes the staged directory, its record folder last
  // (RemoveAppliedStagedDirectory). A failure is only a Warning ("Can't
  // cleanup temp directories: ..."); false then.
  bool RemoveStagedDirectory();

 private:
  bool ReadRecord();
  void BeginJournal();
  void ApplyDeletions();
  void MoveStagedFiles();
  void UpdateInstalledVersions();
  void SyncDestinationRecord();
  [[noreturn]] void FailAfterChanges();

  boost::filesystem::path stagedDir_;
  FinalizeOptions options_;
  bool resumed_ = false;
  FinalizePatchData record_;
  std::unique_ptr<FinalizeJournal> journal_;
};

// Removes the staged directory `stagedDir` of an update whose record is
// marked applied, with the backups in it, its record folder last, so that a
// removal stopped half-way still reads as an interrupted clean-up. A
// directory that is gone already is no error. Throws IoError naming what
// could not be removed, with the system's error as its SystemErrorInfo.
void RemoveAppliedStagedDirectory(const boost::filesystem::path& stagedDir);

}  // namespace PatchSystem
