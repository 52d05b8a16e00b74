// The launcher's side of a self-update: stage the patch record of an update,
// hand over to the watchdog, which applies the update once the launcher has
// exited and then starts it again, and learn at the next start what
// happened.
//
// A launcher that has downloaded an update of its own files puts them in a
// staging directory in the installation's own relative layout, then:
//
//   LauncherKit::StagePatchRecord(staging, record);      // checked, see below
//   LauncherKit::HandOverToWatchdog(watchdogExe, info);  // then exit at once
//
// and at every start:
//
//   const LauncherKit::UpdateStatus status = LauncherKit::QueryUpdateStatus(staging);
//
// The protocol: hand a pending update over once; after a refusal, show the
// reason and don't hand the same stage over again (the kit refuses to unless
// asked to retry); after a partial update, hand over again to finish it.
//
// The watchdog waits (at most PatchSystem::kLauncherWaitSeconds seconds, in
// tools/watchdog/LauncherWait.h) until the launcher process and its
// executable have ended, so the launcher must exit right after the
// hand-over. It starts the launcher again after success and, as the kit asks
// it to, after every failure too, with RunResult::kOutcomeVariable and
// RunResult::kResultFileVariable in its environment. In that launcher the
// kit refuses to hand the same stage over again (unless asked to retry): a
// launcher that hands over at every start comes back once per failure, and
// never loops. A later start may try again, until the failures in a row
// reach RunResult::kFailuresBeforeHoldingBack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Verify/Minisign.h"
#include "tools/watchdog/LauncherWait.h"
#include "tools/watchdog/RunResult.h"
#include "tools/watchdog/WatchDogInfo.h"

namespace LauncherKit {

// A stage or a hand-over refused before anything was written or started;
// what() says why in one line, fit to show the user.
WATCHDOG_DECLARE_EXCEPTION(HandOverRefused, ExceptionBase);

// The patch record file of the staging directory `stagingDir`:
// <stagingDir>/.finalize_data/patch_info.xml.
boost::filesystem::path PatchRecordPath(const boost::filesystem::path& stagingDir);

struct StageOptions {
  // Accept an update that stages no file and deletes nothing (it would only
  // raise the component versions).
  bool allowEmpty = false;
  // The update's manifest as its publisher shipped it, and the manifest's
  // signature (MainLogic/Verify). Given, the staged tree and the record
  // must be exactly what the manifest lists (the record's delete names and
  // component versions included), and both files are kept in the record
  // directory for the watchdog to check again. Not given, a manifest of
  // the staged tree as it is now is written there: the watchdog then
  // refuses what changes between the stage and the hand-over.
  std::optional<boost::filesystem::path> manifest;
  std::optional<boost::filesystem::path> signature;
  // The keys the watchdog will trust (Verify::LoadTrustedKeys of its
  // folder). With keys, only a manifest signed by one of them is staged.
  std::vector<Verify::PublicKey> trustedKeys;
};

// Checks that the watchdog would accept the update staged in `stagingDir`
// with `record`, without changing anything: the staging directory exists
// and is neither the destination nor contains it, the destination exists,
// the update is not empty (unless allowed), and the watchdog's own
// pre-flight (PatchSystem::CheckUpdateCanBeApplied) passes (among others,
// no name to delete leads outside the destination however it is spelled,
// and `finalizeTo` is the destination or a staged update of it), and the
// update is what its manifest lists (Verify::VerifyStagedUpdate with the
// keys and documents of `options`; without a manifest in `options`, with
// the keys only, which then refuse it). Throws HandOverRefused, or the
// pre-flight's and the check's PatchSystem::FinalizeError, whose what() is
// the one-line reason.
void CheckStagedUpdate(const boost::filesystem::path& stagingDir,
                       const PatchSystem::FinalizePatchData& record,
                       const StageOptions& options = StageOptions());

// Checks the update (CheckStagedUpdate), then keeps the manifest and the
// signature of `options` in the record directory (or writes a manifest of
// the staged tree there when `options` gives none; see StageOptions),
// writes `record` as the patch record of `stagingDir`, creating the record
// directory when needed, and replaces the result of earlier runs at this
// staging directory by a reserved place for the next one
// (RunResult::ReserveAnew): a new stage
// starts the count of failed attempts again. The record file is replaced
// atomically: a reader sees the old record or the new one, never a part.
// Throws what CheckStagedUpdate throws (nothing is written then),
// SerializationError or the file-system library's error.
void StagePatchRecord(const boost::filesystem::path& stagingDir,
                      const PatchSystem::FinalizePatchData& record,
                      const StageOptions& options = StageOptions());

// Sets the delete names and component versions of `record` to those of the
// update manifest `manifest`, for a stage whose record the manifest
// describes. Throws HandOverRefused when the file can't be read and
// Verify::VerificationError when it is not a manifest.
void TakeNamesFromManifest(const boost::filesystem::path& manifest,
                           PatchSystem::FinalizePatchData* record);

// The document the watchdog reads from its standard input, as our XML
// output archive writes it (root element "ob").
std::string WatchDogInfoDocument(const PatchSystem::WatchDogInfo& info);

struct HandOverOptions {
  // Hand over all the same a stage whose last attempt was refused, whose
  // last kFailuresBeforeHoldingBack attempts failed, or at which the
  // watchdog has just failed (after the cause has been put right).
  bool retryRefused = false;
  // Ask the watchdog to start the launcher again after a failed run too.
  bool restartOnFailure = true;
  // The launcher process that the watchdog waits for as well as for its
  // executable: this process when not given, none when 0.
  std::optional<std::int64_t> launcherPid;
  // The keys the watchdog trusts; when not given, HandOverToWatchdog reads
  // them as the watchdog will (Verify::LoadTrustedKeys of its folder).
  std::optional<std::vector<Verify::PublicKey>> trustedKeys;
  // Further processes the watchdog waits for, after the launcher: the shell
  // that ran the hand-over command for it (LauncherProcesses.h), say.
  std::vector<std::int64_t> alsoWaitFor;
};

// The outcome that this process's environment reports for the staging
// directory `stagingDir` when the watchdog has just failed there and
// started this process again (RunResult::kOutcomeVariable other than
// "applied", with RunResult::kResultFileVariable naming this staging
// directory's result file); nothing otherwise.
std::optional<std::string> FailureJustReported(const boost::filesystem::path& stagingDir);

// Refuses, with HandOverRefused, a hand-over the watchdog would refuse or
// that must not be repeated: an empty execPath, a staging directory without
// a record, a record that fails CheckStagedUpdate (an empty update is let
// through here: its stage was checked already), and, unless `options` says
// retry, a stage at which the watchdog has just failed and started this
// process again (FailureJustReported), whose last attempt was refused with
// nothing touched, or whose last kFailuresBeforeHoldingBack attempts failed.
// The update is checked against the manifest and signature kept with its
// record, with the keys of `options`: every file's presence and size, not
// its content, which the watchdog reads once before it changes anything.
void CheckHandOver(const PatchSystem::WatchDogInfo& info,
                   const HandOverOptions& options = HandOverOptions());

// Checks the hand-over (CheckHandOver), reserves the place of the result
// (RunResult::Reserve; refused with HandOverRefused when there is no room),
// then starts `watchdogExecutable` detached, with what `options` asks for in
// its environment and RunResult::kHandOverVariable, writes the document of
// `info` to its standard input and closes it. The processes to wait for
// travel in RunResult::kLauncherPidVariable, each with its start mark
// (tools/watchdog/WaitedProcesses.h). The watchdog runs in a session of its
// own with the null device as its standard output and error, and inherits
// nothing of this process but that input (Platform::StartDetachedWithInput):
// a caller that reads this process's output to its end is not held up by the
// watchdog. Throws what CheckHandOver throws, and Process::ExecError when the
// watchdog cannot be started.
void HandOverToWatchdog(const boost::filesystem::path& watchdogExecutable,
                        const PatchSystem::WatchDogInfo& info,
                        const HandOverOptions& options = HandOverOptions());

// What a launcher needs to know at its start about the update in a staging
// directory.
struct UpdateStatus {
  enum class State {
    NothingPending,     // no record is staged, or the watchdog has applied it and is
                        // making it durable (the last result says applied and no
                        // staged file is left to move in)
    Pending,            // a record is staged and no attempt at it has failed
    LastAttemptFailed,  // a record is staged and the last attempt failed
  };
  State state = State::NothingPending;
  // True when the staging directory does not exist and no run left a result
  // beside it: nothing was ever staged there, or the path is mistyped. The
  // state is NothingPending then. (After a successful update the directory
  // is gone too, but its result is there.)
  bool stagingMissing = false;
  // The result file of the staging directory, whether or not it exists.
  boost::filesystem::path resultFile;
  // The last run's result, when there is one that reads.
  std::optional<RunResult::Result> lastResult;
  // A record is staged: the staging directory is staged or in progress
  // (PatchSystem::ReadStagingState, whose table says which state reads as
  // which of the above).
  bool recordStaged = false;
};

// The state of the update in `stagingDir` and the last run's result, in one
// call. Changes nothing; throws nothing but the file-system library's
// errors and PatchSystem::IoError on a failing disk.
UpdateStatus QueryUpdateStatus(const boost::filesystem::path& stagingDir);

// The state's name as `watchdog-handover status` prints it:
// "nothing-pending", "pending", "last-attempt-failed".
const char* StateName(UpdateStatus::State state);

}  // namespace LauncherKit
