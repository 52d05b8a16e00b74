// File attributes, opening a file for appending, and whether an executable
// file is the image of a running process.
#pragma once

#include <cstdint>
#include <cstdio>

#include "NativePath.h"
#include "ScopedFile.h"

namespace Platform {

// Attribute bits with their Windows values. On POSIX only kReadOnly and
// kDirectory are ever reported: read-only means the owner-write bit is clear.
constexpr std::uint32_t kAttributeReadOnly = 0x1;
constexpr std::uint32_t kAttributeHidden = 0x2;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeNormal = 0x80;
constexpr std::uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// Whether files carry permission bits for owner, group and others (POSIX).
// Windows has the read-only attribute alone; what a library reports there as
// permission bits is made up from it.
#ifdef _WIN32
inline constexpr bool kFilesHavePermissionBits = false;
#else
inline constexpr bool kFilesHavePermissionBits = true;
#endif

// Returns the attributes of `path` (a file or a directory; links are
// followed), or kInvalidAttributes with the reason in the last error.
std::uint32_t GetAttributes(const PathChar* path);

// Gives `path` the attributes `attributes`. On POSIX only kReadOnly is
// honoured: clearing it adds the owner-write bit, setting it removes every
// write bit; the other bits are ignored. Returns false with the reason in the
// last error.
bool SetAttributes(const PathChar* path, std::uint32_t attributes);

// Opens `path` for appending in binary mode with a handle that child
// processes do not inherit ("abN" on Windows, "ae" on POSIX). A missing file
// is created empty. Returns null when the open fails (the reason is in the
// last error); the stream is closed with its owner.
ScopedFile OpenForAppend(const PathChar* path);

// What stops a change of an existing entry whatever the permissions of its
// folder allow.
enum class ChangeBarrier {
  None,
  // Linux FS_IMMUTABLE_FL (chattr +i): the entry can't be renamed, removed
  // or replaced, and a folder neither gains nor loses entries.
  Immutable,
  // Linux FS_APPEND_FL (chattr +a): the entry can't be renamed, removed or
  // replaced, and a folder gains entries but loses none.
  AppendOnly,
  // Windows: the read-only attribute of a file that another file is to be
  // renamed over (which it stops), and that this process may not clear.
  ReadOnly,
  // Windows: another process holds the entry open without sharing its
  // deletion, so it can't be renamed, removed or replaced until that process
  // lets go. The last error then holds the sharing error.
  InUse,
};

// The change that is asked about.
enum class ChangeOf {
  // The entry is renamed away or removed.
  Entry,
  // Another file is renamed over the entry (which then is a file).
  Overwrite,
  // The folder gains and loses entries.
  Contents,
};

// Reads what stops `change` of `path`, without changing anything. A final
// link is not followed: links carry no such attribute and are renamed as
// themselves. None for an entry that does not exist, and on a file system
// that keeps no such attributes. Linux reads the immutable and append-only
// flags (statx, or FS_IOC_GETFLAGS where statx does not report them); other
// POSIX systems report None. Windows asks for delete access (and, for
// Overwrite of a read-only file, for changing its attributes) with every
// kind of sharing, which tells ReadOnly and InUse; for Contents it reports
// None (who may add and remove entries is CanChangeEntries' question).
// False with the reason in the last error when it can't be told.
bool ReadChangeBarrier(const PathChar* path, ChangeOf change, ChangeBarrier* barrier);

// True when `path` is a file that the system can start as a program. POSIX:
// a regular file (links followed) that the effective user may execute.
// Windows: an executable image (GetBinaryTypeW). False with the reason in the
// last error when it cannot even be asked.
bool CanExecute(const PathChar* path);

// True when `path` is the very file (same device and inode) that a running
// process was started from. Linux answers from /proc/<pid>/exe; other
// systems answer false and rely on OpenForAppend failing for a running image.
bool IsImageOfRunningProcess(const PathChar* path);

}  // namespace Platform
