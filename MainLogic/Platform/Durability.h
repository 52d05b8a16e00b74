// Making what was written reach the disk before something that depends on it
// is done: a file's content before the rename that gives it its final name,
// a folder's entries after such a rename, and a whole update before the
// record that would apply it again is removed.
#pragma once

#include "NativePath.h"

namespace Platform {

// Writes the content and size of the existing file `path` to the disk and
// waits for it. POSIX: fsync of a descriptor opened for reading (Linux and
// the BSDs sync the file whatever the descriptor's mode). Windows:
// FlushFileBuffers of a handle opened for writing. False with the reason in
// the last error.
bool SyncFile(const PathChar* path);

// Writes the entries of the existing folder `path` (names added, removed or
// renamed in it) to the disk and waits for it. POSIX: fsync of the folder's
// descriptor. Windows: the file system keeps its own journal of names, and a
// folder cannot be flushed by a program without administrator rights; true
// without doing anything. False with the reason in the last error.
bool SyncFolder(const PathChar* path);

// Writes everything that is pending for the file system that holds `path`
// to the disk and waits for it, in one call however many files changed.
// Linux: syncfs. Other POSIX systems: sync, which covers every file system.
// Windows: flushing a volume needs administrator rights; true without doing
// anything: there the renames of RenameEntry write through instead, each
// returning once its move is on the disk. False with the reason in the last
// error.
bool SyncFileSystem(const PathChar* path);

}  // namespace Platform
