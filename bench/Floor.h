// The physical floor of the finalize's job, for the benchmarks to measure
// against: one walk of the staged tree on open directory handles, mkdirat
// once per destination folder (one that is there already is used), renameat
// once per file, and unlinkat(AT_REMOVEDIR) once per emptied staged folder,
// the staged root included. No path is built, no status is asked for,
// nothing is logged. Linux only.
#pragma once

#include <boost/filesystem/path.hpp>

// Moves every file below `staging` to the same relative place below `to`,
// an existing directory, and removes the staged tree. `skip`, when not null,
// names a top-level folder of flat files (the patch record) that is not
// moved but removed with the tree. Throws std::runtime_error with the failed
// call and its errno text.
void Floor(const boost::filesystem::path& staging, const boost::filesystem::path& to,
           const char* skip);

// Writes everything that the file system holding `path` has not yet put on
// its disk (syncfs): the one sync that makes a floor's moves durable. Throws
// std::runtime_error with the failed call and its errno text.
void SyncFileSystemOf(const boost::filesystem::path& path);
