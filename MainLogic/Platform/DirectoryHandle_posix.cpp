// Open directories on POSIX: descriptors, renameat, and on Linux the
// exchange of renameat2.
#include <fcntl.h>
#include <stdio.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <utility>

#include "Detail/DirectoryHandleNative_posix.h"
#include "DirectoryHandle.h"
#include "ScopedFd.h"

namespace Platform {

template <>
void HeapTraits<DirectoryHandle::Native>::Free(DirectoryHandle::Native* native) {
  delete native;
}

bool DirectoryHandle::Open(const PathChar* path) {
  // The earlier directory is given up before the new one is tried, so a failed Open leaves the
  // handle closed and not still on the old directory.
  native_.Reset();
  // O_DIRECTORY makes the open fail with ENOTDIR when the path names a file, so no separate check
  // is needed. O_CLOEXEC keeps the descriptor out of programs started by exec.
  ScopedFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  native_.Reset(new Native{std::move(fd)});
  return true;
}

bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName, const DirectoryHandle& to,
                 const PathChar* toName) {
  if (!from.IsOpen() || !to.IsOpen()) {
    // No system call runs for a closed handle, so errno is set by hand to give the caller a
    // reason.
    errno = EBADF;
    return false;
  }
  // Relative names are looked up from the open descriptors, so the rename reaches the opened
  // directories even if their own paths have been renamed since. An existing file under the target
  // name is replaced in one step.
  return ::renameat(from.native_.Get()->fd.Get(), fromName, to.native_.Get()->fd.Get(), toName) ==
         0;
}

namespace {

ExchangeResult ExchangeAt(int firstDir, const PathChar* firstName, int secondDir,
                          const PathChar* secondName) {
#ifdef RENAME_EXCHANGE
  // Both names must exist. The swap is atomic, so neither name is missing at a moment in between.
  if (::renameat2(firstDir, firstName, secondDir, secondName, RENAME_EXCHANGE) == 0) {
    return ExchangeResult::Exchanged;
  }
  // EINVAL is the usual answer of a file system that doesn't know the flag, ENOSYS that of a
  // kernel without the call; a caller can tell both from a real failure.
  switch (errno) {
    case ENOENT:
      return ExchangeResult::Missing;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      return ExchangeResult::Unsupported;
    default:
      return ExchangeResult::Failed;
  }
#else
  (void)firstDir;
  (void)firstName;
  (void)secondDir;
  (void)secondName;
  errno = ENOSYS;
  return ExchangeResult::Unsupported;
#endif
}

}  // namespace

bool CanExchangeEntries(const PathChar* path) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  // Only file systems whose inode numbers are stored on the disk: those of
  // FAT, network and layered file systems may change on a remount.
  struct statfs volume {};
  if (::statfs(path, &volume) != 0) return false;
  // The type of f_type differs between architectures. Where it is a signed 32-bit number, a magic
  // with its top bit set, such as that of btrfs, would be negative; the cast makes it compare as
  // the positive constant.
  switch (static_cast<unsigned long>(volume.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
#else
  (void)path;
  return false;
#endif
}

ExchangeResult ExchangeEntries(const DirectoryHandle& first, const PathChar* firstName,
                               const DirectoryHandle& second, const PathChar* secondName) {
  if (!first.IsOpen() || !second.IsOpen()) {
    errno = EBADF;
    return ExchangeResult::Failed;
  }
  return ExchangeAt(first.native_.Get()->fd.Get(), firstName, second.native_.Get()->fd.Get(),
                    secondName);
}

ExchangeResult ExchangePaths(const PathChar* first, const PathChar* second) {
  // AT_FDCWD resolves relative paths against the current working directory; absolute paths ignore
  // it.
  return ExchangeAt(AT_FDCWD, first, AT_FDCWD, second);
}

}  // namespace Platform
