// Staged updates for the benchmarks: an installation and an update of many
// small files in nested folders, staged with its patch record.
#pragma once

#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/FinalizePatchData.h"

constexpr int kFilesPerFolder = 100;

struct Run {
  boost::filesystem::path root;
  boost::filesystem::path install;
  boost::filesystem::path staging;
};

// A run directory `root` (emptied first) with an installation ("install":
// an older file "obsolete.dat" that the patch deletes, and "versions.xml")
// and an update of `files` new files of 64 bytes staged in "staging" with
// its patch record: 100 files per folder, three folder levels ("a0/b3/c7").
// With `replaceAll` the installation already holds every file of the update
// (older content, same names), so that each staged file replaces one.
// Written file by file; no list of the tree is held.
Run StageRun(const boost::filesystem::path& root, int files, bool replaceAll = false);
