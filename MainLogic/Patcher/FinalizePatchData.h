// The patch record that travels with every staged patch directory, as
// ".finalize_data/patch_info.xml", and the finalize that applies it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/serialization/library_version_type.hpp>  // before set.hpp on Boost 1.74
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Core/Process/Params.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Verify/Assurance.h"
#include "MainLogic/Verify/Minisign.h"

namespace PatchSystem {

// How a finalize is run beyond its staged directory.
struct FinalizeOptions {
  // The launcher that is started once the update is applied. When given,
  // the pre-flight also checks that it will be able to start: its working
  // directory exists, and its executable, as the update will leave it (the
  // staged file when the update brings one), is a file the system can run.
  const Process::Params* launcher = nullptr;
  // When true the finalize leaves the backups of what it replaced and
  // deleted in the staged directory (whose record it has already marked
  // applied), for the caller to remove with the directory once the launcher
  // has started (RemoveAppliedStagedDirectory); the relaunch then does not
  // wait for their removal. A later finalize of the same directory also
  // removes them.
  bool callerRemovesBackups = false;
  // When given, called once the update is in place (every change made,
  // "versions.xml" or the destination's record written) and before it is
  // made durable and the staged directory is removed: the launcher can
  // start on the new files while the disk catches up, so the time to its
  // restart does not grow with the data the update wrote. Nothing is put
  // back after it has been called: a failure to make the update durable
  // then keeps the record and the journal (PartlyApplied), and a later
  // finalize completes it. What it throws is thrown again, unchanged, once
  // the finalize has completed.
  std::function<void()> whenInPlace;
  // The keys that may sign the update's manifest (MainLogic/Verify). Before
  // anything is touched the update is checked against the manifest it
  // carries (Verify::VerifyStagedUpdate): with keys, only a signed manifest
  // passes; without, a manifest that is there is still checked, for
  // integrity. A refusal is RefusedUntouched.
  std::vector<Verify::PublicKey> trustedKeys;
  // When given, set to how far that check vouched for the update.
  Verify::Assurance* assurance = nullptr;
  // When given, called once the update has passed its checks and its
  // journal is written, just before the first change to the destination
  // (in a run that resumes an earlier run's update too, but not in one that
  // only finishes its clean-up). What it throws ends the finalize: as
  // FailedBeforeChange with the journal removed, or, in a resumed run, as
  // PartlyApplied.
  std::function<void()> beforeFirstChange;
};

// The patch record, stored under the root element "finalize_data". A
// default-constructed record has empty strings, no names and no versions.
struct FinalizePatchData {
  // The final installation directory the patch belongs to (UTF-8).
  std::string targetDirName;
  // Where the patch is applied: the installation directory itself, or
  // another staged patch directory that is finalized later (UTF-8).
  std::string finalizeTo;
  // Names to delete in the destination before the staged files are moved
  // in; a relative name is taken below the destination. Ascending byte
  // order, no repeats (a document that repeats a name reads as one).
  std::set<std::string> forDelete;
  // The component versions the patch brings.
  ProductManifest<LocalVersionManifestEntry> versions;

  // Applies the staged patch in `pathToAppliedPatch`: takes the record's
  // installation and destination as they resolve (links on their way are
  // resolved once, here, and every later step works on what they resolved
  // to; a destination that names the installation another way is the
  // installation), checks that the whole update can be applied
  // (CheckUpdateCanBeApplied) before anything is touched, deletes
  // `forDelete` in the destination, moves every staged file (except the
  // record directory) over the destination's file of the same relative
  // name, merges the versions into the installation's
  // "versions.xml" (final destination) or into the destination's own patch
  // record (a staged destination), calls `options.whenInPlace`, makes all
  // of it durable (one sync of the destination's file system), and removes
  // the staged directory, its record last (renamed to an "applied" marker
  // first). Logs every step.
  //
  // Nothing is destroyed on the way: what is deleted or replaced is set
  // aside in an undo journal (FinalizeJournal.h). Throws
  // PatchSystem::FinalizeError "Finalize patch from %s to %s FAILED." with
  // the first failure nested and a FinalizeOutcomeInfo (FinalizeOutcome.h)
  // that says what was left:
  // - RefusedUntouched: the record is missing (cause "The patch record %s
  //   does not exist"), does not parse, names no destination, or the
  //   pre-flight refused the update.
  // - FailedBeforeChange: the machine failed before the first change (the
  //   record or a file the pre-flight reads could not be read, the journal
  //   could not be written or synced, the first change itself failed);
  //   nothing in the destination was touched.
  // - RolledBack: a step failed and every change was put back, the last
  //   first; the installation is what it was, and the message goes on "The
  //   update was rolled back; the installation is as it was before.".
  // - PartlyApplied: some changes could not be put back. Each is logged
  //   (Warning, with its path and the cause) and left as it is, and every
  //   other change is put back all the same, the last first; the message
  //   names the paths left in place, and the error carries the first as its
  //   SubjectPathInfo (ReasonCode.h). Also when the run resumed one that an
  //   earlier run had begun and was stopped in (a kill), which is never put
  //   back, and when the pre-flight refuses such a run. The journal, the
  //   backups and the record are kept, consistent with what is left, and
  //   running the finalize again on the same directory goes on forward from
  //   there: it completes the update when the step that failed succeeds
  //   then (the message promises no more). A failure to make the update
  //   durable after `options.whenInPlace` was called is PartlyApplied too;
  //   there a rerun has only the sync and the clean-up left, and completes
  //   the update.
  // A run that resumes after a kill goes on forward from what the journal
  // and the disk show, also after an interrupted clean-up: a staged
  // directory without its record that holds only what the clean-up leaves
  // (the applied marker, the backups, or an empty record directory) is
  // removed and the finalize is done. A staged directory that cannot be
  // removed at the end is only a Warning.
  static void Finalize(const boost::filesystem::path& pathToAppliedPatch,
                       const FinalizeOptions& options = FinalizeOptions());
};

// The directory of a staged patch that holds its record, ".finalize_data";
// it is never moved into the destination.
constexpr const char* kPatchRecordDir = ".finalize_data";
// The root element name under which a patch record is saved.
constexpr const char* kPatchRecordRoot = "finalize_data";

// The Message lines that open the phases of a finalize, in the order they
// are written (templates for MakeFormat where they take arguments). They are
// part of the interface: whoever reads a log, a person or a test that stops
// a finalize in a given phase, tells the phases apart by them.
constexpr const char* kLogDeleteFiles = "\t Delete files in %s:";
constexpr const char* kLogMoveAll = "\t move all from %s to %s";
// Written only when the installation already has a "versions.xml".
constexpr const char* kLogManifestFound = "\t %s founded!";
constexpr const char* kLogCleanup = "\t All is OK - cleanup patch tmp dir.";
constexpr const char* kLogFinalizeDone = "FINALIZE IS DONE!";

// The patch record file of the staged patch directory `stagedDir`:
// <stagedDir>/.finalize_data/patch_info.xml.
boost::filesystem::path PatchRecordPath(const boost::filesystem::path& stagedDir);

// The names of the entries of the staged directory `stagedDir` other than
// its record directory, in the listing's order: what the moves walk, and
// what the clean-up removes before the record directory. False with the
// reason in the thread's last error when it can't be listed.
bool ListStagedEntries(const boost::filesystem::path& stagedDir,
                       std::vector<boost::filesystem::path>* names);

// True when the staged directory `stagedDir` holds the journal of a
// finalize that was stopped half-way (a kill, a power cut): files of its
// destination may be set aside, the launcher's own executable among them,
// until a finalize resumes the update.
bool FinalizeWasInterrupted(const boost::filesystem::path& stagedDir);

// Removes the staged directory `stagedDir` of an update whose record is
// marked applied (what a finalize with `callerRemovesBackups` leaves), with
// the backups in it, its record directory last, so that a removal stopped
// half-way still reads as an interrupted clean-up. A directory that is gone
// already is no error. Sets `error` to the first failure.
void RemoveAppliedStagedDirectory(const boost::filesystem::path& stagedDir,
                                  boost::system::error_code& error);

// Removes from the record directory of `stagedDir` what an earlier finalize
// there left (its undo journal, the backups, the markers of its progress),
// so that a record staged anew is finalized from the start and never taken
// for the continuation of another update. Leaves the record itself. Throws
// the file-system library's error.
void RemoveFinalizeLeftovers(const boost::filesystem::path& stagedDir);

// Stream order (not the order of declaration): "finalizeTo", "targetDir"
// (targetDirName), "versions", "forDelete".
template <class Archive>
void serialize(Archive& archive, FinalizePatchData& record, const unsigned int) {
  archive& boost::serialization::make_nvp("finalizeTo", record.finalizeTo);
  archive& boost::serialization::make_nvp("targetDir", record.targetDirName);
  archive& boost::serialization::make_nvp("versions", record.versions);
  archive& boost::serialization::make_nvp("forDelete", record.forDelete);
}

}  // namespace PatchSystem
