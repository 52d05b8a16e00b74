// The lock file on POSIX: opened with O_NOFOLLOW and checked on the
// descriptor, so that what is checked is what is used.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Detail/MutexDirectory_posix.h"
#include "LockFile.h"
#include "ScopedFd.h"

namespace Platform {

namespace {

// Opens `name` relative to `directory` (a descriptor, or AT_FDCWD) and checks
// what was opened; `shown` is the path that the problem names.
LockFileDescriptor OpenAndCheck(int directory, const char* name, const std::string& shown,
                                std::string* problem) {
  const std::string quoted = "\"" + shown + "\"";
  // O_NONBLOCK: a FIFO or a device planted under the name must not stall
  // the open.
  ScopedFd fd;
  do {
    fd.Reset(
        ::openat(directory, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  } while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) {
    const int error = errno;
    struct stat info;
    if (error == ELOOP && ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      *problem = "the lock file " + quoted + " is a symbolic link";
    } else {
      *problem = "the lock file " + quoted + " can't be opened: " + std::strerror(error);
    }
    errno = error;
    return LockFileDescriptor();
  }
  struct stat info;
  int refusal = 0;
  if (::fstat(fd.Get(), &info) != 0) {
    refusal = errno;
    *problem = "the lock file " + quoted + " can't be examined: " + std::strerror(refusal);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = EINVAL;
    *problem = "the lock file " + quoted + " is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    refusal = EPERM;
    *problem = "the lock file " + quoted + " belongs to another user (uid " +
               std::to_string(static_cast<unsigned long>(info.st_uid)) + ")";
  } else if (::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    refusal = errno;
    *problem = "the lock file " + quoted + " can't be set up: " + std::strerror(refusal);
  }
  if (refusal != 0) {
    errno = refusal;
    return LockFileDescriptor();
  }
  return LockFileDescriptor(fd.Release());
}

}  // namespace

LockFileDescriptor OpenLockFile(const PathChar* path, std::string* problem) {
  return OpenAndCheck(AT_FDCWD, path, path, problem);
}

LockFileDescriptor OpenSessionLockFile(const std::string& fileName, std::string* path,
                                       std::string* problem) {
  std::string directory;
  const ScopedFd directoryFd = Detail::OpenMutexDirectory(&directory, problem);
  *path = directory + "/" + fileName;
  if (!directoryFd.Valid()) return LockFileDescriptor();
  return OpenAndCheck(directoryFd.Get(), fileName.c_str(), *path, problem);
}

FileLockResult LockFileExclusively(const PathChar* path, LockFileDescriptor* lock,
                                   std::string* problem) {
  LockFileDescriptor fd = OpenLockFile(path, problem);
  if (!fd.Valid()) return FileLockResult::Failed;
  int locked = 0;
  do {
    locked = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return FileLockResult::Busy;
    const int error = errno;
    *problem =
        "the lock file \"" + std::string(path) + "\" can't be locked: " + std::strerror(error);
    errno = error;
    return FileLockResult::Failed;
  }
  // Whoever held the lock before may have removed the file or put another in
  // its place: a lock on a file that the path no longer names excludes no
  // one.
  struct stat held;
  struct stat named;
  if (::fstat(fd.Get(), &held) != 0 ||
      ::fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    return FileLockResult::Busy;
  }
  *lock = std::move(fd);
  return FileLockResult::Locked;
}

void LockFileTraits::Free(int fd) { FdTraits::Free(fd); }

}  // namespace Platform
