#include "tools/launcher_kit/LauncherKit.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/SyncedFile.h"
#include "MainLogic/Misc/XmlArchive.h"
#include "MainLogic/Patcher/FinalizePreflight.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/PathResolution.h"
#include "MainLogic/Patcher/StagedIdentities.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/DetachedProcess.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/ProcessInfo.h"
#include "MainLogic/Verify/TrustedKeys.h"
#include "MainLogic/Verify/UpdateManifest.h"
#include "MainLogic/Verify/UpdateVerification.h"
#include "tools/watchdog/WaitedProcesses.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace LauncherKit {

HandOverRefused::~HandOverRefused() noexcept = default;

namespace {

// True when `inner` is `outer` or lies below it, both taken as the system
// resolves them (links followed as far as the paths exist).
bool IsSameOrInside(const fs::path& inner, const fs::path& outer) {
  const auto elements = [](const fs::path& path, std::vector<fs::path>& out) {
    boost::system::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
    if (error) return false;
    for (const fs::path& element : resolved) {
      if (!element.empty() && element != ".") out.push_back(element);
    }
    return true;
  };
  std::vector<fs::path> a, b;
  if (!elements(inner, a) || !elements(outer, b) || a.size() < b.size()) return false;
  return std::equal(b.begin(), b.end(), a.begin());
}

// Sets variables of this process's environment, which the watchdog started
// meanwhile inherits, and puts the earlier values back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      Platform::WriteEnvironmentVariable(it->first, it->second);
  }

  void Set(const char* name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, Platform::ReadEnvironmentVariable(name));
    if (!Platform::WriteEnvironmentVariable(name, value)) {
      BOOST_THROW_EXCEPTION(Process::ExecError(MakeFormat("Can't set %s for the watchdog: %s") %
                                               name % LogSystem::ErrorCodeText(LastSystemError())));
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

fs::path PatchRecordPath(const fs::path& stagingDir) {
  return PatchSystem::PatchRecordPath(stagingDir);
}

void CheckStagedUpdate(const fs::path& stagingDir, const PatchSystem::FinalizePatchData& record,
                       const StageOptions& options) {
  if (!fs::is_directory(stagingDir)) {
    BOOST_THROW_EXCEPTION(
        HandOverRefused(MakeFormat("The staging directory %s does not exist") % stagingDir));
  }
  if (record.targetDirName.empty() || record.finalizeTo.empty()) {
    BOOST_THROW_EXCEPTION(HandOverRefused("The update's record names no destination"));
  }
  // Applied from its own destination, a stage goes to the final one, as the
  // finalize does it.
  PatchSystem::FinalizePatchData effective = record;
  if (PatchSystemTools::SamePathText(fs::path(record.finalizeTo), stagingDir))
    effective.finalizeTo = effective.targetDirName;
  // The installation written another way is the installation.
  if (PatchSystemTools::SameFolder(fs::path(effective.finalizeTo),
                                   fs::path(effective.targetDirName)))
    effective.finalizeTo = effective.targetDirName;
  for (const std::string& destination : {effective.targetDirName, effective.finalizeTo}) {
    if (!fs::is_directory(fs::path(destination))) {
      BOOST_THROW_EXCEPTION(HandOverRefused(MakeFormat("The destination %s is not a directory") %
                                            fs::path(destination)));
    }
    if (IsSameOrInside(fs::path(destination), stagingDir)) {
      BOOST_THROW_EXCEPTION(HandOverRefused(
          MakeFormat("The staging directory %s is the destination %s or contains it") % stagingDir %
          fs::path(destination)));
    }
  }
  if (!options.allowEmpty && record.forDelete.empty() &&
      PatchSystem::HoldsOnlyRecordFolder(stagingDir)) {
    BOOST_THROW_EXCEPTION(HandOverRefused(
        MakeFormat("The staging directory %s holds no file and the update deletes nothing") %
        stagingDir));
  }
  PatchSystem::CheckUpdateCanBeApplied(stagingDir, effective);
  if (options.manifest) {
    Verify::VerifyStagedUpdate(stagingDir, effective, options.trustedKeys,
                               {*options.manifest, options.signature.value_or(fs::path())});
  } else if (!options.trustedKeys.empty()) {
    BOOST_THROW_EXCEPTION(HandOverRefused(
        "The watchdog trusts only signed updates: stage the update with its manifest and the "
        "manifest's signature"));
  }
}

void StagePatchRecord(const fs::path& stagingDir, const PatchSystem::FinalizePatchData& record,
                      const StageOptions& options) {
  CheckStagedUpdate(stagingDir, record, options);
  const fs::path recordPath = PatchRecordPath(stagingDir);
  fs::create_directories(recordPath.parent_path());
  // What a finalize of an earlier update left there (a run killed after it
  // had started the launcher again, say) is not this update's progress.
  PatchSystem::RemoveFinalizeLeftovers(stagingDir);
  // The documents the watchdog checks the update against, before the
  // record that makes the stage complete.
  const Verify::UpdateDocuments kept = Verify::StagedDocuments(stagingDir);
  if (options.manifest) {
    fs::copy_file(*options.manifest, kept.manifest, fs::copy_options::overwrite_existing);
    if (options.signature)
      fs::copy_file(*options.signature, kept.signature, fs::copy_options::overwrite_existing);
  } else {
    const std::string text = Verify::FormatManifest(
        Verify::ManifestOfTree(stagingDir, record.forDelete, record.versions.entries));
    std::ofstream out = FileStreams::OpenForWriting(kept.manifest, std::ios::binary);
    out << text;
    FileStreams::CloseAndSync(out, kept.manifest);
  }
  SaveObjectToFile(recordPath, record, PatchSystem::kPatchRecordRoot);
  // The results of earlier runs were about another update; the place of
  // the next one is kept for a disk that fills meanwhile.
  RunResult::ReserveAnew(RunResult::ResultFilePath(stagingDir));
}

void TakeNamesFromManifest(const fs::path& manifest, PatchSystem::FinalizePatchData* record) {
  const std::optional<std::string> text = FileStreams::ReadDocument(manifest);
  if (!text) {
    BOOST_THROW_EXCEPTION(HandOverRefused(MakeFormat("The manifest %s can't be read") % manifest));
  }
  const Verify::UpdateManifest contents = Verify::ParseManifest(*text, manifest.string());
  record->forDelete = contents.deletes;
  record->versions.entries.assign(contents.components.begin(), contents.components.end());
}

std::string WatchDogInfoDocument(const PatchSystem::WatchDogInfo& info) {
  std::ostringstream document;
  {
    XmlOArchive archive(document);
    archive << boost::serialization::make_nvp("ob", info);
  }
  return document.str();
}

namespace {

// The message of `error` followed by those of the causes nested in it.
std::string MessagesOf(const std::exception& error) {
  std::string text = error.what();
  const auto* details = dynamic_cast<const boost::exception*>(&error);
  const boost::exception_ptr* nested =
      details ? boost::get_error_info<boost::errinfo_nested_exception>(*details) : nullptr;
  if (nested && *nested) {
    try {
      boost::rethrow_exception(*nested);
    } catch (const std::exception& cause) {
      text += ": " + MessagesOf(cause);
    } catch (...) {
    }
  }
  return text;
}

// True when `a` and `b` name the same file: the same existing file, or, when
// either does not exist, the same absolute path.
bool SameFile(const fs::path& a, const fs::path& b) {
  boost::system::error_code error;
  if (fs::equivalent(a, b, error) && !error) return true;
  return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
}

}  // namespace

std::optional<std::string> FailureJustReported(const fs::path& stagingDir) {
  const std::optional<std::string> outcome =
      Platform::ReadEnvironmentVariable(RunResult::kOutcomeVariable);
  const std::optional<std::string> resultFile =
      Platform::ReadEnvironmentVariable(RunResult::kResultFileVariable);
  if (!outcome || !resultFile || *outcome == RunResult::OutcomeName(RunResult::Outcome::Applied))
    return std::nullopt;
  if (!SameFile(fs::path(*resultFile), RunResult::ResultFilePath(stagingDir))) return std::nullopt;
  return *outcome;
}

void CheckHandOver(const PatchSystem::WatchDogInfo& info, const HandOverOptions& options) {
  if (info.parentProcess.execPath.empty()) {
    BOOST_THROW_EXCEPTION(HandOverRefused(
        "The launcher's executable path is empty; the watchdog could not start it again"));
  }
  const fs::path staging(info.sWatchDogDir);
  const fs::path recordPath = PatchRecordPath(staging);
  const UpdateStatus status = QueryUpdateStatus(staging);
  if (!status.recordStaged) {
    BOOST_THROW_EXCEPTION(
        HandOverRefused(MakeFormat("No update is staged in %s: its record %s does not exist") %
                        staging % recordPath));
  }
  const bool lastFailed = status.state == UpdateStatus::State::LastAttemptFailed;
  const std::string reason = lastFailed ? ": " + status.lastResult->reason : std::string();
  if (!options.retryRefused) {
    // This process is the launcher that the watchdog started again after
    // it failed at this staging directory: handing over again now would
    // fail the same way, at once, and again (on a full disk, with no result
    // written, for ever).
    if (const std::optional<std::string> outcome = FailureJustReported(staging)) {
      BOOST_THROW_EXCEPTION(HandOverRefused(
          MakeFormat("The watchdog has just failed to apply the update in %s (%s%s), and started "
                     "this launcher again. Hand it over at a later start, or ask to retry") %
          staging % *outcome % reason));
    }
    if (lastFailed && status.lastResult->outcome == RunResult::Outcome::Refused) {
      BOOST_THROW_EXCEPTION(HandOverRefused(
          MakeFormat("The last attempt at the update in %s was refused%s. Stage it again, or ask "
                     "to retry once the cause is put right") %
          staging % reason));
    }
    if (lastFailed && status.lastResult->failuresInARow >= RunResult::kFailuresBeforeHoldingBack) {
      BOOST_THROW_EXCEPTION(HandOverRefused(
          MakeFormat("The last %s attempts at the update in %s have failed%s. Stage it again, or "
                     "ask to retry once the cause is put right") %
          status.lastResult->failuresInARow % staging % reason));
    }
  }
  StageOptions stageOptions;
  stageOptions.allowEmpty = true;
  const auto record = LoadObjectFromFile<PatchSystem::FinalizePatchData>(recordPath);
  CheckStagedUpdate(staging, record, stageOptions);
  PatchSystem::FinalizePatchData effective = record;
  if (PatchSystemTools::SamePathText(fs::path(record.finalizeTo), staging))
    effective.finalizeTo = effective.targetDirName;
  Verify::VerifyStagedUpdate(staging, effective,
                             options.trustedKeys.value_or(std::vector<Verify::PublicKey>()),
                             Verify::StagedDocuments(staging), Verify::Depth::Sizes);
}

void HandOverToWatchdog(const fs::path& watchdogExecutable, const PatchSystem::WatchDogInfo& info,
                        const HandOverOptions& options) {
  HandOverOptions checked = options;
  if (!checked.trustedKeys) {
    checked.trustedKeys =
        Verify::LoadTrustedKeys(fs::absolute(watchdogExecutable).parent_path()).keys;
  }
  CheckHandOver(info, checked);
  const fs::path resultFile = RunResult::ResultFilePath(fs::path(info.sWatchDogDir));
  try {
    RunResult::Reserve(resultFile);
  } catch (const std::exception& error) {
    // The watchdog could not report what became of the update, and a disk
    // too full for this would fail the update as well.
    BOOST_THROW_EXCEPTION(
        HandOverRefused(MakeFormat("There is no room for the watchdog's result %s: %s") %
                        resultFile % MessagesOf(error)));
  }
  std::vector<std::int64_t> pids{options.launcherPid.value_or(Platform::CurrentProcessId())};
  pids.insert(pids.end(), options.alsoWaitFor.begin(), options.alsoWaitFor.end());
  std::vector<PatchSystem::WaitedProcess> waited;
  for (const std::int64_t pid : pids) {
    if (pid > 0) waited.push_back({pid, Platform::ProcessStartMark(pid)});
  }
  // Asked to retry from the launcher that the watchdog started after a
  // failure: the watchdog's own guard stays, should this be done for ever.
  const bool again = FailureJustReported(fs::path(info.sWatchDogDir)).has_value();
  ScopedEnvironment environment;
  environment.Set(RunResult::kHandOverVariable,
                  std::string(again ? RunResult::kHandOverRetry : RunResult::kHandOverChecked));
  environment.Set(RunResult::kRestartOnFailureVariable,
                  options.restartOnFailure ? std::optional<std::string>("1") : std::nullopt);
  environment.Set(RunResult::kLauncherPidVariable,
                  waited.empty()
                      ? std::nullopt
                      : std::optional<std::string>(PatchSystem::FormatWaitedProcesses(waited)));
  const std::string program = fs::absolute(watchdogExecutable).string();
  if (!Platform::StartDetachedWithInput({program}, std::string(), WatchDogInfoDocument(info))) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(
        Process::ExecError(LogSystem::MakeFormat("Can't start the watchdog %s: %s") %
                           watchdogExecutable % LogSystem::ErrorCodeText(error)));
  }
}

namespace {

// True when the watchdog has applied the update in `stagingDir` (staged or
// in progress) and only makes it durable and removes the staged directory: it
// starts the launcher before that, so the record is still there for a
// moment. The last result says applied, and nothing is left to move in (the
// finalize keeps what the moves leave below the record folder; where an
// entry could not be moved there, folders alone, and the files that
// exchanges put in the staged files' places). After a power cut in that
// moment, staged files that are back make the update pending again.
bool IsBeingCompleted(const fs::path& stagingDir, const std::optional<RunResult::Result>& last) {
  if (!last || last->outcome != RunResult::Outcome::Applied || last->interrupted) return false;
  return PatchSystem::NothingLeftToMove(stagingDir);
}

}  // namespace

UpdateStatus QueryUpdateStatus(const fs::path& stagingDir) {
  UpdateStatus status;
  status.resultFile = RunResult::ResultFilePath(stagingDir);
  status.lastResult = RunResult::Read(status.resultFile);
  status.stagingMissing = !fs::is_directory(fs::status(stagingDir)) &&
                          !fs::exists(fs::symlink_status(status.resultFile));
  const PatchSystem::StagingPhase phase = PatchSystem::ReadStagingState(stagingDir).phase;
  status.recordStaged =
      phase == PatchSystem::StagingPhase::Staged || phase == PatchSystem::StagingPhase::InProgress;
  if (!status.recordStaged || IsBeingCompleted(stagingDir, status.lastResult)) {
    status.state = UpdateStatus::State::NothingPending;
  } else if (status.lastResult && RunResult::IsFailure(status.lastResult->outcome)) {
    status.state = UpdateStatus::State::LastAttemptFailed;
  } else {
    status.state = UpdateStatus::State::Pending;
  }
  return status;
}

const char* StateName(UpdateStatus::State state) {
  switch (state) {
    case UpdateStatus::State::NothingPending:
      return "nothing-pending";
    case UpdateStatus::State::Pending:
      return "pending";
    case UpdateStatus::State::LastAttemptFailed:
      return "last-attempt-failed";
  }
  return "";
}

}  // namespace LauncherKit
