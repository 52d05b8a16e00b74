// Putting a file that a stream wrote on the disk before anything relies on
// it.
#pragma once

#include <fstream>

#include <boost/filesystem/path.hpp>

namespace FileStreams {

// When a document saved under a temporary name and renamed into place has
// its folder synced. Now: before the save returns, so that the new name
// survives a power cut. ByCaller: not by the save, for a name that the
// caller renames again in the same folder and then syncs that folder once
// for both renames. The content itself is synced before the rename either
// way, so whichever name a power cut leaves holds a whole document.
enum class FolderSync { Now, ByCaller };

// Closes `stream`, which wrote `file`, and puts the file's content on the
// disk, for a file that must be whole before anything relies on it (before
// it is renamed into place, or before the change it guards). Throws
// PatchSystem::IoError "Can't write %s: %s" when the stream failed, and
// "Can't sync %s to the disk: %s" when the sync failed, with the system's
// reason.
void CloseAndSync(std::ofstream& stream, const boost::filesystem::path& file);

}  // namespace FileStreams
