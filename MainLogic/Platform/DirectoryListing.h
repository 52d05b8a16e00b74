// Listing a directory with the type of each entry as the listing itself
// reports it, so that a walk of a large tree needs no status query per
// entry.
#pragma once

#include <cstdint>

#include "NativePath.h"

namespace Platform {

// What the listing says an entry is. Unknown: the listing does not say (some
// file systems), or it is something else (devices, sockets, and on Windows
// every reparse point); ask the file's status then.
enum class EntryType { Unknown, File, Directory, Link };

// An open listing of one directory, closed with its owner. Move-only.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(DirectoryListing&& other) noexcept;
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // Opens the directory `path` for listing. False with the reason in the
  // thread's last error when it cannot be listed.
  bool Open(const PathChar* path);

  // Moves to the next entry other than "." and "..", in the system's own
  // order. False at the end, and on a failure, which Failed() tells apart
  // (the reason is then in the thread's last error).
  bool Next();
  bool Failed() const { return failed_; }

  // The file name and the type of the current entry; valid until the next
  // call of Next.
  const PathChar* Name() const;
  EntryType Type() const { return type_; }

 private:
  // Gives the handle and everything read with it back; the listing is
  // empty afterwards. The thread's last error and errno are kept.
  void Close();

  // DIR* (POSIX) or the find handle (Windows).
  void* handle_ = nullptr;
  // Windows: the find data of the current entry, and whether the first one
  // (read by Open) is still to be handed out. Unused on POSIX.
  void* data_ = nullptr;
  bool pendingFirst_ = false;
  const PathChar* name_ = nullptr;
  EntryType type_ = EntryType::Unknown;
  bool failed_ = false;
};

}  // namespace Platform
