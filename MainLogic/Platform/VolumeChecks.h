// What a folder allows before anything is moved into it or out of it: the
// volume it is on, whether entries may be added to it and removed from it,
// and how long a path the system accepts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NativePath.h"

namespace Platform {

// The longest path texts the system's file calls accept, in PathChar units
// without the terminating NUL: a whole path to a file, a whole path to a
// directory that is created, and one element. POSIX: PATH_MAX - 1 for both
// paths and NAME_MAX for an element; Windows without the long-path prefix:
// MAX_PATH - 1 for a file, MAX_PATH - 13 for a directory (room for an 8.3
// name below it), and 255 for an element.
struct PathLimits {
  std::size_t maxPath;
  std::size_t maxDirectoryPath;
  std::size_t maxElement;
};
PathLimits NativePathLimits();

// The identity of the volume (file system) that holds `path`, links
// followed: st_dev on POSIX, the volume serial number on Windows. Two paths
// can be renamed into each other only when they are on the same volume.
// False with the reason in the last error.
bool VolumeOf(const PathChar* path, std::uint64_t* volume);

// True when the calling process may add entries to and remove entries from
// the existing directory `directory`, as the system judges it for this
// process (permissions, a read-only or immutable folder, a read-only
// mount). Nothing is created or changed. False with the reason in the last
// error.
bool CanChangeEntries(const PathChar* directory);

}  // namespace Platform
