// What a staged patch's record directory (kPatchRecordDir, FinalizePatchData.h)
// holds, by name. The finalize, its undo journal and the clean-up all find
// their files here, and a run that resumes an interrupted one tells from
// these names how far that run got.
#pragma once

namespace PatchSystem {

// The patch record itself.
constexpr const char* kRecordFile = "patch_info.xml";

// The undo journal (FinalizeJournal.h), and the folder that keeps what the
// update replaced or deleted until the journal is discarded.
constexpr const char* kJournalFile = "journal";
constexpr const char* kBackupDir = "backup";
// Inside kBackupDir: the older part of the journal's list of changes
// (UndoList.h), read back only by the run that wrote it.
constexpr const char* kUndoListFile = "changes";
// Inside kBackupDir: every staged file by its path below the staged
// directory and its file serial number, as they were before the first
// change, where replaced files are exchanged with the staged ones. A
// resumed run tells by it which files of the staged tree are staged files
// still and which are backups.
constexpr const char* kIdentitiesFile = "identities";

// Left once the delete list has been applied. A run that resumes an
// interrupted finalize must not apply the list again: the first run may
// already have moved new files to the names it deletes.
constexpr const char* kDeletionsDoneMarker = "deletions_done";

// The record's name once the clean-up has begun: the update is applied, and
// a run that finds the staged directory without its record but with this
// marker (or with nothing left but an empty record directory) only has the
// clean-up to finish.
constexpr const char* kAppliedMarker = "applied";

// The update's manifest and its signature (MainLogic/Verify), kept with the
// record by the stage so that the watchdog checks the update against them.
constexpr const char* kUpdateManifestFile = "manifest";
constexpr const char* kUpdateSignatureFile = "manifest.minisig";

// Everything a finalize leaves in the record directory besides the record:
// what a new stage removes, and all that an interrupted clean-up may leave.
// The manifest and signature count among them: they belong to the update the
// record describes, and a new stage brings its own.
constexpr const char* kFinalizeLeftovers[] = {kJournalFile,         kBackupDir,
                                              kDeletionsDoneMarker, kAppliedMarker,
                                              kUpdateManifestFile,  kUpdateSignatureFile};

}  // namespace PatchSystem
