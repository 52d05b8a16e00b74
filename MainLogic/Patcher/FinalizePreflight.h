// The check that an update can be applied whole, made before the finalize
// deletes or moves anything.
//
// The finalize applies its delete list and then renames every staged file
// into place. A failure half-way leaves an installation that is neither the
// old one nor the new one, and a rerun fails the same way when the cause is
// lasting: a staging directory on another volume (a rename cannot cross
// volumes), a folder that cannot be written, a path longer than the system
// accepts, a delete name that climbs out of the destination. These are all
// known from the record and the staged tree before the first change, so they
// are refused up front.
#pragma once

#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/FinalizePatchData.h"

namespace PatchSystem {

// Checks, for the staged patch in `stagedDir` and its record `patchInfo`
// (with `finalizeTo` already redirected when the patch is applied from its
// own destination), without reading any file's content or changing
// anything:
// - every relative name of `forDelete` stays inside `finalizeTo` (no ".."
//   above it, no root of its own, not the destination itself); absolute
//   names are taken as they are;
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
// - no relative delete name passes through a link that leads outside the
//   destination (the deletion would reach what the link points to);
// - every existing entry that the update deletes or replaces can be set
//   aside, that is renamed into the staged record directory: it is on the
//   staged directory's volume (absolute delete names included);
// - the installation's "versions.xml" (final destination with versions)
//   can be read when it exists;
// - with `launcher`: its working directory exists, and its executable, as
//   the update leaves it (the staged file when the update brings one), is a
//   file the system can run.
// Throws PatchSystem::FinalizeError at the first failure, whose message
// names the offending path and the reason (a system error in its braced
// text form). The error carries that path as its SubjectPathInfo, and what a
// launcher may act on: the reason code invalid-update for what the update
// itself asks (a name outside the destination, a path too long, another
// volume), the system's error (SystemErrorInfo) where the system refused a
// folder or the launcher's executable, launcher-missing for an executable
// that would not exist, bad-hand-over for a working directory that does not
// exist. The staged record directory is not looked at.
void CheckUpdateCanBeApplied(const boost::filesystem::path& stagedDir,
                             const FinalizePatchData& patchInfo,
                             const Process::Params* launcher = nullptr);

}  // namespace PatchSystem
