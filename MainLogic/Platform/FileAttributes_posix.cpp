// File attributes on POSIX: the read-only attribute is the owner-write bit.
#include "FileAttributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

#include "ScopedFd.h"

namespace Platform {

namespace {

constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;

bool IsProcessDirectoryName(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

}  // namespace

std::uint32_t GetAttributes(const PathChar* path) {
  struct stat info;
  if (::stat(path, &info) != 0) return kInvalidAttributes;
  std::uint32_t attributes = 0;
  if (S_ISDIR(info.st_mode)) attributes |= kAttributeDirectory;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= kAttributeReadOnly;
  return attributes;
}

bool SetAttributes(const PathChar* path, std::uint32_t attributes) {
  struct stat info;
  if (::stat(path, &info) != 0) return false;
  mode_t mode = info.st_mode & 07777;
  if ((attributes & kAttributeReadOnly) != 0) {
    mode &= ~kAnyWrite;
  } else {
    mode |= S_IWUSR;
  }
  // A file that already has the wanted mode is left alone, so that asking
  // for no change also succeeds on a file that belongs to another user.
  if (mode == (info.st_mode & 07777)) return true;
  return ::chmod(path, mode) == 0;
}

ScopedFile OpenForAppend(const PathChar* path) {
  // "e" is O_CLOEXEC: the descriptor never reaches a child process, even one
  // started by another thread while this stream is open.
  return ScopedFile(std::fopen(path, "ae"));
}

bool ReadChangeBarrier(const PathChar* path, ChangeOf change, ChangeBarrier* barrier) {
  (void)change;  // the same flags stop every change
  *barrier = ChangeBarrier::None;
#ifdef __linux__
  // statx tells without opening the file, so it needs no read permission
  // and costs one call; most file systems report both flags there.
  struct statx info;
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  if (S_ISLNK(info.stx_mode)) return true;
  constexpr std::uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  std::uint64_t attributes = info.stx_attributes;
  if ((info.stx_attributes_mask & kBoth) != kBoth) {
    // The file system keeps its flags without reporting them there.
    const ScopedFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) return errno == ENOENT;
    int flags = 0;
    if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
      // No flags kept at all.
      return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
    }
    attributes = 0;
    if ((flags & FS_IMMUTABLE_FL) != 0) attributes |= STATX_ATTR_IMMUTABLE;
    if ((flags & FS_APPEND_FL) != 0) attributes |= STATX_ATTR_APPEND;
  }
  if ((attributes & STATX_ATTR_IMMUTABLE) != 0) {
    *barrier = ChangeBarrier::Immutable;
  } else if ((attributes & STATX_ATTR_APPEND) != 0) {
    *barrier = ChangeBarrier::AppendOnly;
  }
#else
  (void)path;
#endif
  return true;
}

bool CanExecute(const PathChar* path) {
  struct stat info;
  if (::stat(path, &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    errno = EACCES;
    return false;
  }
  return ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

bool IsImageOfRunningProcess(const PathChar* path) {
  const int savedErrno = errno;
  struct stat target;
  if (::stat(path, &target) != 0) {
    errno = savedErrno;
    return false;
  }
  const ScopedDir proc(::opendir("/proc"));
  if (!proc.Valid()) {
    errno = savedErrno;
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(proc.Get())) {
    if (!IsProcessDirectoryName(entry->d_name)) continue;
    // Processes of other users, and processes that ended since the listing,
    // cannot be inspected; they are skipped.
    const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    struct stat image;
    if (::stat(exe.c_str(), &image) != 0) continue;
    if (image.st_dev == target.st_dev && image.st_ino == target.st_ino) {
      found = true;
      break;
    }
  }
  errno = savedErrno;
  return found;
}

}  // namespace Platform
