// The launcher's side of a self-update: stage the patch record of an update
// and hand over to the watchdog, which applies the update once the launcher
// has exited and then starts it again.
//
// A launcher that has downloaded an update of its own files puts them in a
// staging directory in the installation's own relative layout, then:
//
//   LauncherKit::StagePatchRecord(staging, record);
//   LauncherKit::HandOverToWatchdog(watchdogExe, info);  // then exit at once
//
// The watchdog waits (at most 30 seconds) until the launcher's executable is
// no longer in use, so the launcher must exit right after the hand-over.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/FinalizePatchData.h"
#include "tools/watchdog/WatchDogInfo.h"

namespace LauncherKit {

// The patch record file of the staging directory `stagingDir`:
// <stagingDir>/.finalize_data/patch_info.xml.
boost::filesystem::path PatchRecordPath(const boost::filesystem::path& stagingDir);

// Writes `record` as the patch record of `stagingDir`, creating the record
// directory when needed. The file is replaced atomically: a reader sees the
// old record or the new one, never a part. Throws SerializationError or the
// file-system library's error.
void StagePatchRecord(const boost::filesystem::path& stagingDir,
                      const PatchSystem::FinalizePatchData& record);

// The document the watchdog reads from its standard input, as our XML
// output archive writes it (root element "ob").
std::string WatchDogInfoDocument(const PatchSystem::WatchDogInfo& info);

// Starts `watchdogExecutable` detached, writes the document of `info` to its
// standard input and closes it. Throws Process::ExecError when the watchdog
// cannot be started.
void HandOverToWatchdog(const boost::filesystem::path& watchdogExecutable,
                        const PatchSystem::WatchDogInfo& info);

}  // namespace LauncherKit
