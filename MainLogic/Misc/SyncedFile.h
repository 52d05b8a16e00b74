// Putting a file that a stream wrote on the disk before anything relies on
// it.
#pragma once

#include <fstream>

#include <boost/filesystem/path.hpp>

namespace FileStreams {

// Closes `stream`, which wrote `file`, and puts the file's content on the
// disk, for a file that must be whole before anything relies on it (before
// it is renamed into place, or before the change it guards). Throws
// PatchSystem::IoError "Can't write %s: %s" when the stream failed, and
// "Can't sync %s to the disk: %s" when the sync failed, with the system's
// reason.
void CloseAndSync(std::ofstream& stream, const boost::filesystem::path& file);

}  // namespace FileStreams
