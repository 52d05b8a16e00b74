// Folder checks on POSIX: stat for the volume, the kernel's own access test
// for writing (it knows immutable folders and read-only mounts, also for
// root, which permission bits do not stop).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "VolumeChecks.h"

namespace Platform {

PathLimits NativePathLimits() {
  PathLimits limits;
  limits.maxPath = PATH_MAX - 1;
  limits.maxDirectoryPath = PATH_MAX - 1;
  limits.maxElement = NAME_MAX;
  return limits;
}

bool VolumeOf(const PathChar* path, std::uint64_t* volume) {
  struct stat info;
  if (::stat(path, &info) != 0) return false;
  *volume = static_cast<std::uint64_t>(info.st_dev);
  return true;
}

bool CanChangeEntries(const PathChar* directory) {
  // Effective ids: the ones the renames and removals will run with.
  return ::faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace Platform
