// Reading what a file holds, without ever following a link to get there.
//
// The update's check reads every staged file once and compares it with what
// the publisher signed. A link in the staged tree must be judged as the link
// it is (by its target text), never by the file it points to: following it
// would let a link to an unrelated file that happens to match pass, and a
// link planted between the check and the move would be checked as one file
// and moved as another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NativePath.h"
#include "ScopedGeneric.h"

namespace Platform {

class DirectoryHandle;

// What Open found at the path.
enum class ContentKind {
  File,    // a regular file, now open for reading
  Link,    // a symbolic link (on Windows any reparse point); nothing is open
  Other,   // a directory, device, pipe or socket; nothing is open
  Failed,  // it can't be opened; the reason is in the thread's last error
};

// One regular file opened for reading, closed with its owner (or when the
// next one is opened: one reader serves a whole walk, without a heap
// allocation per file). Move-only.
class ContentReader {
 public:
  // Opens `path` for reading without following a link in its last element
  // (O_NOFOLLOW on POSIX, FILE_FLAG_OPEN_REPARSE_POINT on Windows), closing
  // the file read before. Opening never blocks on a pipe. Others may read,
  // rename and delete the file meanwhile; they can't write it on Windows.
  ContentKind Open(const PathChar* path);

  // The same for the entry `name` (one path element) of the open directory
  // `folder`. On POSIX the system then resolves the name alone (openat),
  // not the whole path again, which is what a walk of many small files
  // spends most of its time on; on Windows the joined path is opened. A
  // folder that is not open fails.
  ContentKind OpenIn(const DirectoryHandle& folder, const PathChar* name);

  // The size in bytes of the open file, as it was when it was opened.
  std::uint64_t Size() const { return size_; }

  // Reads up to `capacity` bytes into `buffer`; `*got` is 0 at the end of
  // the file. False with the reason in the thread's last error on a failure,
  // also when no file is open.
  bool Read(void* buffer, std::size_t capacity, std::size_t* got);

 private:
  // The open descriptor (POSIX) or handle (Windows), kept from one file to
  // the next with nothing open in between; the platform's Free closes it,
  // keeping the thread's last error.
  struct Native;
  friend struct HeapTraits<Native>;
  ScopedGeneric<HeapTraits<Native>> native_;
  std::uint64_t size_ = 0;
};

}  // namespace Platform
