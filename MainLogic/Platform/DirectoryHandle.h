// Open directories whose entries are renamed or read by name, so that a walk
// that moves or reads many files does not have the system resolve their
// whole paths again for every one of them.
#pragma once

#include "NativePath.h"
#include "ScopedGeneric.h"

namespace Platform {

// What an exchange of two entries came to.
enum class ExchangeResult {
  // Each name now stands for what the other stood for.
  Exchanged,
  // One of the two entries is not there; nothing changed.
  Missing,
  // The system or the file system cannot exchange entries; nothing changed.
  Unsupported,
  // Any other failure, with the reason in the thread's last error.
  Failed,
};

// An open directory, closed with its owner. Move-only; a moved-from handle
// is closed. POSIX: a descriptor of the directory. Windows: the directory's
// path (the system has no rename relative to a handle that this layer uses).
class DirectoryHandle {
 public:
  // Opens the directory `path` (links followed), closing the one held
  // before. False with the reason in the thread's last error.
  bool Open(const PathChar* path);
  bool IsOpen() const { return native_.Valid(); }

 private:
  friend bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName,
                          const DirectoryHandle& to, const PathChar* toName);
  friend class ContentBatch;
  friend class ContentReader;
  friend ExchangeResult ExchangeEntries(const DirectoryHandle& first, const PathChar* firstName,
                                        const DirectoryHandle& second, const PathChar* secondName);

  // What the system knows the directory by; the platform's Free gives it
  // back, keeping the thread's last error.
  struct Native;
  friend struct HeapTraits<Native>;
  ScopedGeneric<HeapTraits<Native>> native_;
};

// Renames the entry `fromName` of `from` to `toName` in `to`, as a rename of
// their full paths would: an existing file or link at the destination is
// replaced (POSIX renameat; Windows MoveFileExW with replacing and writing
// through: the call returns once the move is on the disk, since Windows has
// no sync of a whole volume that a program may call). False with the reason in the thread's last
// error, also when either directory is not open.
bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName, const DirectoryHandle& to,
                 const PathChar* toName);

// True when the volume that holds `path` exchanges entries in one step and
// keeps what DirectoryListing::Identity reports of them across a restart of
// the system, so that a run resumed after a power cut can tell an exchanged
// entry from one that was not: on Linux ext2/3/4, XFS, Btrfs, F2FS and
// tmpfs. False on other file systems, on Windows, and when the volume can't
// be asked.
bool CanExchangeEntries(const PathChar* path);

// Exchanges the entry `firstName` of `first` with the entry `secondName` of
// `second` in one step (Linux renameat2 with RENAME_EXCHANGE): both must
// exist, and may be of any type. A file that takes the place of another
// this way costs no removal, and what it replaces stays whole under the
// other name, so that putting it back is the same exchange again. Failed
// also when either directory is not open. Windows: always Unsupported.
ExchangeResult ExchangeEntries(const DirectoryHandle& first, const PathChar* firstName,
                               const DirectoryHandle& second, const PathChar* secondName);

// The same exchange by full paths.
ExchangeResult ExchangePaths(const PathChar* first, const PathChar* second);

}  // namespace Platform
