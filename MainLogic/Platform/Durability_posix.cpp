// Syncing files, folders and file systems on POSIX.
#include <fcntl.h>
#include <unistd.h>

#include "Durability.h"
#include "ScopedFd.h"

namespace Platform {

namespace {

// A path that can't be opened and a failed fsync both return false, with errno from the call that
// failed.
bool SyncOpened(const PathChar* path, int flags) {
  ScopedFd fd(::open(path, flags | O_CLOEXEC));
  if (!fd.Valid()) return false;
  return ::fsync(fd.Get()) == 0;
}

}  // namespace

bool SyncFile(const PathChar* path) { return SyncOpened(path, O_RDONLY); }

bool SyncFolder(const PathChar* path) { return SyncOpened(path, O_RDONLY | O_DIRECTORY); }

bool SyncFileSystem(const PathChar* path) {
#ifdef __linux__
  // A descriptor of any file or folder on the file system will do for syncfs, so O_DIRECTORY is
  // not asked for.
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  return ::syncfs(fd.Get()) == 0;
#else
  (void)path;
  ::sync();
  // sync returns no result, so there is no failure to pass on.
  return true;
#endif
}

}  // namespace Platform
