// Open directories whose entries are renamed by name, so that a walk that
// moves many files does not have the system resolve their whole paths again
// for every one of them.
#pragma once

#include "NativePath.h"
#include "ScopedGeneric.h"

namespace Platform {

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

  // What the system knows the directory by; the platform's Free gives it
  // back, keeping the thread's last error.
  struct Native;
  struct NativeTraits {
    using Value = Native*;
    static Native* Invalid() { return nullptr; }
    static bool IsValid(Native* native) { return native != nullptr; }
    static void Free(Native* native);
  };

  ScopedGeneric<NativeTraits> native_;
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
