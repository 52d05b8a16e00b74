// Listing a directory with the type of each entry as the listing itself
// reports it (d_type on POSIX, the attributes of FindFirstFileExW on
// Windows), so that a walk of a large tree needs no path object and no status
// query per entry. The one lister of this program: the pre-flight, the move
// and the clean-up walk their trees with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NativePath.h"
#include "ScopedGeneric.h"

namespace Platform {

// What the listing says an entry is. Unknown: the listing does not say (some
// file systems), or it is something else (devices, sockets, and on Windows
// every reparse point); ask the file's status then.
enum class EntryType { Unknown, File, Directory, Link };

// An open listing of one directory, closed with its owner. Move-only; a
// moved-from listing lists nothing.
class DirectoryListing {
 public:
  // Opens the directory `path` for listing, closing the one listed before.
  // False with the reason in the thread's last error when it cannot be
  // listed.
  bool Open(const PathChar* path);

  // Moves to the next entry other than "." and "..", in the system's own
  // order. False at the end, and on a failure, which Failed() tells apart
  // (the reason is then in the thread's last error).
  bool Next();
  bool Failed() const { return failed_; }

  // The file name (NUL-terminated), its length in PathChar units and the
  // type of the current entry; valid until the next call of Next.
  const PathChar* Name() const { return name_; }
  std::size_t NameLength() const { return length_; }
  EntryType Type() const { return type_; }
  // The file serial number of the current entry as the listing reports it
  // (d_ino on POSIX), which tells two files apart while both exist on one
  // volume; 0 where the listing reports none (Windows).
  std::uint64_t Identity() const { return identity_; }

 private:
  // The system's listing and what was read with it: a directory stream
  // (POSIX) or a search handle with its find data (Windows). The platform's
  // Free gives it back, keeping the thread's last error.
  struct Native;
  friend struct HeapTraits<Native>;
  ScopedGeneric<HeapTraits<Native>> native_;
  const PathChar* name_ = nullptr;
  std::size_t length_ = 0;
  EntryType type_ = EntryType::Unknown;
  std::uint64_t identity_ = 0;
  bool failed_ = false;
};

}  // namespace Platform
