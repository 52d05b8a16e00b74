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
