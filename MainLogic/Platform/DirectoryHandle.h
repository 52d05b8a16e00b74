// Open directories whose entries are renamed by name, so that a walk that
// moves many files does not have the system resolve their whole paths again
// for every one of them.
#pragma once

#include <string>

#include "NativePath.h"

namespace Platform {

// An open directory, closed with its owner. Move-only. POSIX: a descriptor
// of the directory. Windows: the directory's path (the system has no rename
// relative to a handle that this layer uses).
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  ~DirectoryHandle();
  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // Opens the directory `path` (links followed). False with the reason in
  // the thread's last error.
  bool Open(const PathChar* path);
  bool IsOpen() const;

 private:
  friend bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName,
                          const DirectoryHandle& to, const PathChar* toName);
  void Close();

  int fd_ = -1;
  std::basic_string<PathChar> path_;
};

// Renames the entry `fromName` of `from` to `toName` in `to`, as a rename of
// their full paths would: an existing file or link at the destination is
// replaced (POSIX renameat; Windows MoveFileExW with replacing and writing
// through: the call returns once the move is on the disk, since Windows has
// no sync of a whole volume that a program may call). False with the reason in the thread's last
// error, also when either directory is not open.
bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName, const DirectoryHandle& to,
                 const PathChar* toName);

}  // namespace Platform
