// The check that an update can be applied whole, made before the finalize
// deletes or moves anything.
//
// The finalize applies its delete list and then renames every staged file
// into place. A failure half-way leaves an installation that is neither the
// old one nor the new one, and a rerun fails the same way when the cause is
// lasting: a staging directory on another volume (a rename cannot cross
// volumes), a folder that cannot be written, a path longer than the system
// accepts, a delete name that leads out of the destination, a destination
// that is a user's folder rather than the installation or a staged update
// of it. These are all known from the record and the staged tree before the
// first change, so they are refused up front.
#pragma once

#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/FinalizePatchData.h"

namespace PatchSystem {

// Checks, for the staged patch in `stagedDir` and its record `patchInfo`
// (with `finalizeTo` already redirected when the patch is applied from its
// own destination), without reading any file's content or changing
// anything:
// - every name of `forDelete` leads to an entry strictly below
//   `finalizeTo`, however it is spelled (DeleteNames.h: no absolute name
//   elsewhere, no "..", not the destination itself nor a folder above it,
//   no drive, root or device of its own, no link on its way that leads
//   outside);
// - `finalizeTo` is the installation `targetDirName`, or a staged update of
//   the same installation (its record folder holds a record whose
//   `targetDirName` names the same folder); a folder of any other kind is
//   never written;
// - every folder that will lose names can be written: the folder of each
//   delete name that exists, every folder inside a deleted directory, and
//   every staged folder that holds files or links to move;
// - every destination folder that will receive files, folders or records
//   can be written (the nearest existing folder when it is still to be
//   created) and is on the same volume as the staged folder its files come
//   from;
// - every destination path and every path to delete fits the system's
//   limits (Platform::NativePathLimits);
// - the destination is neither the staged directory nor inside it;
// - every existing entry that the update deletes or replaces can be set
//   aside, that is renamed into the staged record directory: it is on the
//   staged directory's volume;
// - the installation's "versions.xml" (final destination with versions)
//   can be read when it exists;
// - nothing forbids the change whatever the permissions say
//   (Platform::ReadChangeBarrier): no file that the update replaces or
//   deletes, nor "versions.xml" or the destination's record that it
//   rewrites, is immutable or append-only (Linux) or held by another
//   process that does not share its deletion (Windows; a hold that the
//   moves' retries would wait out is waited out here too), "versions.xml" or
//   the destination's record is not read-only beyond this process's power
//   to clear it (Windows; the finalize clears it itself), and no folder
//   that gains or loses entries is immutable or append-only (an
//   append-only folder takes new entries but can't give them up, which
//   putting the update back needs). The entries are those that the walk of
//   the staged tree names: one status query per staged file whose folder
//   exists at the destination, no walk of the installation;
// - with `launcher`: its working directory exists, and its executable, as
//   the update leaves it (the staged file when the update brings one), is a
//   file the system can run.
// Throws PatchSystem::FinalizeError at the first failure, whose message
// names the offending path and the reason (a system error in its braced
// text form). The error carries that path as its SubjectPathInfo, and what a
// launcher may act on: the reason code invalid-update for what the update
// itself asks (a name to delete that leads outside the destination, a
// destination or finalize-to folder it may not write, a path too long,
// another volume), the system's error (SystemErrorInfo) where the system
// refused a folder or the launcher's executable, launcher-missing for an
// executable that would not exist, bad-hand-over for a working directory that
// does not exist, permission-denied for an attribute that forbids the change
// and in-use for a hold by another process. The staged record directory is
// not looked at.
void CheckUpdateCanBeApplied(const boost::filesystem::path& stagedDir,
                             const FinalizePatchData& patchInfo,
                             const Process::Params* launcher = nullptr);

}  // namespace PatchSystem
