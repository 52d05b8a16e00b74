#include "tools/watchdog/RunSequence.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/EnvironmentInfo.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/GlobalLock.h"
#include "MainLogic/Core/Process/Process.h"
#include "MainLogic/Core/Process/StagingLock.h"
#include "MainLogic/Core/Process/WaitForFinished.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Patcher/Finalization.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PathResolution.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/CommandLine.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/StandardInput.h"
#include "MainLogic/Platform/Terminal.h"
#include "MainLogic/Verify/TrustedKeys.h"
#include "tools/watchdog/FailureReason.h"
#include "tools/watchdog/LauncherWait.h"
#include "tools/watchdog/RunResult.h"
#include "tools/watchdog/Usage.h"
#include "tools/watchdog/WaitedProcesses.h"
#include "tools/watchdog/WatchDogInfo.h"

namespace fs = boost::filesystem;

boost::posix_time::time_duration ParentExitTimeLimit() {
  return boost::posix_time::seconds(PatchSystem::kLauncherWaitSeconds);
}

namespace {

// All of standard input up to its end, but never more than one byte over
// `limit`: a larger document is refused, so reading stops there.
std::string ReadStandardInput(std::size_t limit) {
  if (Platform::StandardInputIsTerminal()) std::cerr << StandardInputHint() << std::flush;
  std::string text;
  char buffer[65536];
  while (text.size() <= limit && std::cin.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
  }
  if (text.size() > limit + 1) text.resize(limit + 1);
  return text;
}

// Removes the staging directory `watchDogDir`, which resolved to `staging`.
// One given as a link goes with the folder it led to, as a folder does: a
// link left leading nowhere would fail the launcher's next stage there.
void RemoveWatchdogDirectory(const std::string& watchDogDir, const fs::path& staging) {
  LOG_MSG(Message, "Remove tmp dir");
  boost::system::error_code error;
  try {
    PatchSystem::RemoveAppliedStagedDirectory(staging);
  } catch (const boost::exception& failure) {
    const boost::system::error_code* code = boost::get_error_info<SystemErrorInfo>(failure);
    error = code ? *code : LastSystemError();
  }
  if (!error && PatchSystemTools::IsLink(fs::path(watchDogDir))) fs::remove(watchDogDir, error);
  if (error) {
    LOG_MSG(Warning, LogSystem::MakeFormat("Can't remove %s: %s") % watchDogDir %
                         LogSystem::ErrorCodeText(error));
  }
}

constexpr const char* kAnotherInstance = "Another running application instance was detected";
constexpr const char* kStoppedHalfWay =
    "The watchdog was stopped while it applied the update; hand it over again to finish it";

// A failure that ends a run whose document was read: what the result says
// (the reason is also the log's Critical line) and the diagnostic text for
// us, which the log gets at Debug just before.
struct Failure {
  RunResult::Outcome outcome;
  std::string reason;
  ReasonCode code = ReasonCode::IoError;
  // The file or folder concerned (UTF-8), or empty.
  std::string path;
  std::string diagnostics;
};

// The failure of the exception being handled. Call only inside a catch
// handler.
Failure CurrentFailure(RunResult::Outcome outcome) {
  FailureReport report = ReportOfCurrentException();
  return {outcome, std::move(report.reason), report.code, std::move(report.path),
          boost::current_exception_diagnostic_information()};
}

// The failure of the exception `error`.
Failure FailureOfException(const std::exception_ptr& error, RunResult::Outcome outcome) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return CurrentFailure(outcome);
  }
}

// Writes the diagnostic text of `failure` at Debug, then its reason at
// `level`: a player's report shows the cause, a programmer's the rest.
void LogFailure(LogSystem::LogLevel::T level, const Failure& failure) {
  if (!failure.diagnostics.empty()) LOG_MSG(Debug, failure.diagnostics);
  if (LogSystem::IsLogged(level)) LogSystem::Log(level, failure.reason);
}

// This run's attempt at its staging directory: the result the last run left
// there, and the writing of this run's own.
class Attempt {
 public:
  explicit Attempt(const PatchSystem::WatchDogInfo& wdi)
      : file_(RunResult::ResultFilePath(fs::path(wdi.sWatchDogDir))),
        last_(RunResult::Read(file_)) {
    result_.stagingDir = wdi.sWatchDogDir;
    result_.attempt = last_ ? last_->attempt + 1 : 1;
    result_.logFile = LogSystem::GetLogFilePath();
    result_.version = WATCHDOG_VERSION;
  }

  const fs::path& File() const { return file_; }
  const std::optional<RunResult::Result>& Last() const { return last_; }
  // The failed attempts in a row should this one fail too.
  int FailuresIfFailed() const { return (last_ ? last_->failuresInARow : 0) + 1; }

  // How far the update's check vouched for it, for the results written
  // from now on.
  void SetVerification(Verify::Assurance assurance) {
    result_.verification = Verify::AssuranceName(assurance);
  }

  // Writes the result; a result that can't be written costs the launcher
  // its report, not the update, so it is only a Warning. A result marked
  // interrupted says so in its code. Where no new file can be written (a
  // full disk), the reserved file is rewritten in place.
  void Record(RunResult::Outcome outcome, const std::string& reason, RunResult::Restart restart,
              bool interrupted = false, std::optional<ReasonCode> code = std::nullopt,
              const std::string& path = std::string()) {
    if (interrupted) code = ReasonCode::Interrupted;
    result_.outcome = outcome;
    result_.reason = reason;
    result_.reasonCode = code ? ReasonCodeName(*code) : "";
    result_.path = path;
    result_.restart = restart;
    result_.interrupted = interrupted;
    result_.failuresInARow = RunResult::IsFailure(outcome) || interrupted ? FailuresIfFailed() : 0;
    result_.time = RunResult::CurrentTime();
    try {
      const RunResult::Written written = RunResult::Write(file_, result_);
      if (written == RunResult::Written::InPlace) {
        LOG_MSG(Warning, LogSystem::MakeFormat("No new file could be written for the result; %s "
                                               "was rewritten in place") %
                             file_);
      }
      LOG_MSG(Debug, LogSystem::MakeFormat("Result %s written to %s") %
                         RunResult::OutcomeName(outcome) % file_);
      interimWritten_ = interrupted;
    } catch (...) {
      LOG_MSG(Warning, ReasonOfCurrentException());
      // What this run wrote before it began to change anything would go on
      // saying the update was stopped half-way; no result is truer than
      // that one when nothing was changed, or everything was put back.
      if (interimWritten_ && !interrupted && outcome != RunResult::Outcome::Applied &&
          outcome != RunResult::Outcome::PartlyApplied) {
        boost::system::error_code error;
        fs::remove(file_, error);
        if (error) {
          LOG_MSG(Warning, LogSystem::MakeFormat("Can't remove %s: %s") % file_ %
                               LogSystem::ErrorCodeText(error));
        } else {
          interimWritten_ = false;
        }
      }
    }
  }

  // Writes the result of a failed run.
  void Record(const Failure& failure, RunResult::Restart restart) {
    Record(failure.outcome, failure.reason, restart, false, failure.code, failure.path);
  }

 private:
  fs::path file_;
  std::optional<RunResult::Result> last_;
  RunResult::Result result_;
  // The file holds this run's "interrupted=yes" result.
  bool interimWritten_ = false;
};

// The launcher's processes, when the hand-over named them: the launcher
// and the shell that may stand between it and the hand-over.
std::vector<PatchSystem::WaitedProcess> LauncherProcesses() {
  const std::optional<std::string> text =
      Platform::ReadEnvironmentVariable(RunResult::kLauncherPidVariable);
  if (!text) return {};
  std::optional<std::vector<PatchSystem::WaitedProcess>> processes =
      PatchSystem::ParseWaitedProcesses(*text);
  const auto isThisProcess = [](const PatchSystem::WaitedProcess& process) {
    return process.pid == Platform::CurrentProcessId();
  };
  if (!processes || std::any_of(processes->begin(), processes->end(), isThisProcess)) {
    LOG_MSG(Warning, LogSystem::MakeFormat("Ignoring %s=%s: not a list of process numbers") %
                         RunResult::kLauncherPidVariable % *text);
    return {};
  }
  return *processes;
}

void SetEnvironment(const char* name, const std::optional<std::string>& value) {
  if (!Platform::WriteEnvironmentVariable(name, value)) {
    LOG_MSG(Warning, LogSystem::MakeFormat("Can't set the environment variable %s: %s") % name %
                         LogSystem::ErrorCodeText(LastSystemError()));
  }
}

// Starts the launcher with the outcome and the result file in its
// environment.
void StartLauncher(const PatchSystem::WatchDogInfo& wdi, const Attempt& attempt,
                   RunResult::Outcome outcome) {
  SetEnvironment(RunResult::kOutcomeVariable, std::string(RunResult::OutcomeName(outcome)));
  SetEnvironment(RunResult::kResultFileVariable, attempt.File().string());
  // The launcher gets the null device, not the pipe of the one that handed
  // over.
  if (!Platform::ReleaseStandardInput()) {
    LOG_MSG(Warning, LogSystem::MakeFormat("Can't let go of standard input: %s") %
                         LogSystem::ErrorCodeText(LastSystemError()));
  }
  LOG_MSG(Message, "Start parent process");
  Process::Exec(wdi.parentProcess);
}

// Waits for the launcher to end: its processes, when the hand-over named
// them (a script's interpreter holds no executable of the launcher's), then
// its executable, within one time limit.
void WaitForLauncher(const PatchSystem::WatchDogInfo& wdi,
                     const std::vector<PatchSystem::WaitedProcess>& processes,
                     boost::posix_time::time_duration limit) {
  for (const PatchSystem::WaitedProcess& process : processes) {
    if (limit.is_negative()) limit = boost::posix_time::time_duration(0, 0, 0);
    limit -= Process::WaitForProcessEnd(process.pid, limit, process.startMark);
  }
  if (limit.is_negative()) limit = boost::posix_time::time_duration(0, 0, 0);
  const fs::path parentExecutable(wdi.parentProcess.execPath);
  Process::WaitParams wait(parentExecutable);
  wait.timeLimit = limit;
  // A run that was stopped half-way may have set the executable aside just
  // before its replacement was to come in: then nothing runs from it, and
  // the finalize that resumes the update brings it back.
  wait.ignoreMissing = PatchSystem::ReadStagingState(fs::path(wdi.sWatchDogDir)).phase ==
                       PatchSystem::StagingPhase::InProgress;
  Process::WaitForFinished(wait);
}

// True when an earlier run applied this update and only its clean-up may be
// left: the record is gone, the staging directory holds nothing but its
// record folder or is gone altogether (what the finalize's clean-up, its
// last step, leaves), and the last result says applied, or says that run was
// stopped half-way (it had found the record, and only the clean-up removes
// it). Anything else in the staging directory is left to the finalize to
// judge.
bool WasAppliedBefore(const PatchSystem::StagingState& state,
                      const std::optional<RunResult::Result>& last) {
  if (!last || (last->outcome != RunResult::Outcome::Applied && !last->interrupted)) return false;
  switch (state.phase) {
    case PatchSystem::StagingPhase::Gone:
      return true;
    case PatchSystem::StagingPhase::NoRecord:
    case PatchSystem::StagingPhase::CleanupLeft:
      return state.onlyRecordFolder;
    case PatchSystem::StagingPhase::Staged:
    case PatchSystem::StagingPhase::InProgress:
      break;
  }
  return false;
}

// The folder of the watchdog's own executable (links resolved where the
// system tells), where the installation keeps its trusted keys.
fs::path ProgramFolder(const char* argv0) {
  std::string program = Platform::CurrentExecutablePath();
  if (program.empty()) program = Platform::ProgramPath(argv0);
  return fs::absolute(fs::path(program)).parent_path();
}

// The keys this installation trusts to sign its updates: built in, and
// those of the file in the watchdog's own folder. A key file that does not
// read refuses the update with nothing touched.
std::vector<Verify::PublicKey> LoadTrustedKeys(const fs::path& programFolder) {
  try {
    const Verify::TrustedKeys trusted = Verify::LoadTrustedKeys(programFolder);
    if (trusted.keys.empty()) {
      LOG_MSG(Message,
              "No key is trusted to sign updates: an update is checked against the "
              "manifest it carries, for integrity only");
    } else {
      for (const std::string& source : trusted.sources) {
        LOG_MSG(Message, LogSystem::MakeFormat("Keys trusted to sign updates: %s") % source);
      }
    }
    return trusted.keys;
  } catch (...) {
    THROW_WITH_NESTED(
        PatchSystem::FinalizeError("The keys trusted to sign updates can't be read")
        << PatchSystem::FinalizeOutcomeInfo(PatchSystem::FinalizeOutcome::RefusedUntouched));
  }
}

// Ends a failed run: writes its result and starts the launcher again when the
// hand-over asked for that and the failures in a row allow it. The caller
// then writes the Critical line that ends the process.
void EndFailedRun(const PatchSystem::WatchDogInfo& wdi, Attempt& attempt, bool restartAsked,
                  bool guarded, const Failure& failure) {
  RunResult::Restart restart = RunResult::Restart::NotAsked;
  if (restartAsked) {
    restart = guarded && attempt.FailuresIfFailed() >= RunResult::kFailuresBeforeHoldingBack
                  ? RunResult::Restart::HeldBack
                  : RunResult::Restart::Yes;
  }
  attempt.Record(failure, restart);
  if (restart == RunResult::Restart::HeldBack) {
    LOG_MSG(Warning, LogSystem::MakeFormat("The launcher is not started again: %s attempts in a "
                                           "row at %s have failed") %
                         attempt.FailuresIfFailed() % wdi.sWatchDogDir);
  }
  if (restart != RunResult::Restart::Yes) return;
  try {
    StartLauncher(wdi, attempt, failure.outcome);
  } catch (...) {
    LogFailure(LogSystem::LogLevel::Warning, CurrentFailure(failure.outcome));
    attempt.Record(failure, RunResult::Restart::Failed);
  }
}

// True when the hand-over came through the launcher kit or
// watchdog-handover, which guard against handing a failing update over
// again themselves: the launcher is then started again after every failure.
bool HandOverGuardsRepeats() {
  const std::optional<std::string> handOver =
      Platform::ReadEnvironmentVariable(RunResult::kHandOverVariable);
  return handOver && *handOver == RunResult::kHandOverChecked;
}

// One run at its staging directory, once that directory's lock is held:
// what every later step needs, and the end of a failed run.
class Run {
 public:
  Run(const PatchSystem::WatchDogInfo& wdi, fs::path staging, fs::path programFolder)
      : wdi_(wdi),
        staging_(std::move(staging)),
        programFolder_(std::move(programFolder)),
        attempt_(wdi),
        restartAsked_(
            Platform::ReadEnvironmentVariable(RunResult::kRestartOnFailureVariable).has_value()),
        // The watchdog's own guard holds the launcher back after repeated
        // failures, unless the hand-over guards against repeats itself.
        guarded_(!HandOverGuardsRepeats()) {}

  const PatchSystem::WatchDogInfo& Info() const { return wdi_; }
  const fs::path& Staging() const { return staging_; }
  const fs::path& ProgramFolder() const { return programFolder_; }
  Attempt& GetAttempt() { return attempt_; }

  // Ends the run with `failure`: its result, the launcher's restart when
  // asked, and the Critical line. Returns the process's exit code.
  int Fail(const Failure& failure) {
    EndFailedRun(wdi_, attempt_, restartAsked_, guarded_, failure);
    LogFailure(LogSystem::LogLevel::Critical, failure);
    return 1;
  }

  // A run without a launcher to start again: the result says why, the check
  // ends the run.
  void CheckLauncherNamed() {
    if (!wdi_.parentProcess.execPath.empty()) return;
    EndFailedRun(wdi_, attempt_, false, guarded_,
                 {RunResult::Outcome::FailedBeforeUpdate,
                  "The hand-over document names no launcher executable", ReasonCode::BadHandOver,
                  std::string(), std::string()});
    // The report names the check as the document's reader knows it.
    const PatchSystem::WatchDogInfo& wdi = wdi_;
    LOG_ASSERT(!wdi.parentProcess.execPath.empty());
  }

  // Writes the result "applied" and starts the launcher on the update. A
  // start that fails is written to the result, and thrown.
  void StartUpdatedLauncher() {
    attempt_.Record(RunResult::Outcome::Applied, std::string(), RunResult::Restart::Yes);
    try {
      StartLauncher(wdi_, attempt_, RunResult::Outcome::Applied);
    } catch (...) {
      const FailureReport report = ReportOfCurrentException();
      attempt_.Record(
          RunResult::Outcome::Applied,
          "The update is applied, but the launcher could not be started again: " + report.reason,
          RunResult::Restart::Failed, false, report.code, report.path);
      throw;
    }
  }

 private:
  const PatchSystem::WatchDogInfo& wdi_;
  fs::path staging_;
  fs::path programFolder_;
  Attempt attempt_;
  bool restartAsked_;
  bool guarded_;
};

// The failure that ends the wait for the single-instance lock, or nothing
// when it was taken.
std::optional<Failure> TakeGlobalLock(const PatchSystem::WatchDogInfo& wdi,
                                      std::chrono::steady_clock::time_point deadline) {
  const GlobalLockWait lockWait = AcquireWatchdogGlobalLock(wdi.sWatchDogDir, deadline);
  if (lockWait.acquired) return std::nullopt;
  if (!lockWait.cause.empty()) {
    return Failure{RunResult::Outcome::FailedBeforeUpdate,
                   "The single-instance lock can't be acquired: " + lockWait.cause,
                   ReasonCode::IoError, std::string(), std::string()};
  }
  if (!lockWait.holder) {
    return Failure{RunResult::Outcome::FailedBeforeUpdate, kAnotherInstance, ReasonCode::LockBusy,
                   std::string(), std::string()};
  }
  const std::string reason =
      (LogSystem::MakeFormat("The watchdog process %s applying %s still holds the "
                             "single-instance lock after %s seconds") %
       lockWait.holder->pid % LogSystem::QuotedPathText(lockWait.holder->stagingDir) %
       ((lockWait.waited.count() + 500) / 1000))
          .str();
  return Failure{RunResult::Outcome::FailedBeforeUpdate, reason, ReasonCode::LockBusy,
                 lockWait.holder->stagingDir, std::string()};
}

// The update in place but not made durable: its record stays, and the
// hand-over at the launcher's next start completes it. The launcher was told
// "applied" (the update is in place); the result tells its next start what
// is left to do. Call only inside the catch handler of MakeDurable.
void FailNotDurable(Run& run, const std::exception_ptr& startFailure) {
  Failure failure = CurrentFailure(RunResult::Outcome::PartlyApplied);
  RunResult::Restart restart = RunResult::Restart::Yes;
  if (startFailure) {
    restart = RunResult::Restart::Failed;
    const Failure notStarted = FailureOfException(startFailure, failure.outcome);
    failure.reason += " The launcher could not be started again either: " + notStarted.reason;
    LogFailure(LogSystem::LogLevel::Warning, notStarted);
  }
  run.GetAttempt().Record(failure, restart);
  LogFailure(LogSystem::LogLevel::Critical, failure);
}

// The finalize's phases, with the launcher started as soon as the update is
// in place, before the update is made durable and the staged directory (the
// update's backups with it) is removed: its restart does not wait for the
// disk. A start that fails does not stop the finalize; it is thrown once the
// update is durable.
enum class Updated {
  // The run failed; its result is written and its Critical line logged.
  Failed,
  // The update is applied and the launcher was started.
  Applied,
  // Only an interrupted run's clean-up was left; the launcher is still to
  // be started.
  CleanedUp,
};
Updated ApplyUpdate(Run& run) {
  using PatchSystem::Finalization;
  Verify::Assurance assurance = Verify::Assurance::Unchecked;
  std::unique_ptr<Finalization> phases;
  try {
    // The launcher is checked before anything is touched, and so is the
    // update against what was published.
    PatchSystem::FinalizeOptions options;
    options.launcher = &run.Info().parentProcess;
    options.assurance = &assurance;
    options.trustedKeys = LoadTrustedKeys(run.ProgramFolder());
    phases = std::make_unique<Finalization>(run.Staging(), std::move(options));
    Finalization& finalization = *phases;
    if (finalization.Prepare() == Finalization::Prepared::OnlyCleanupLeft) {
      // An interrupted run applied the update: nothing is put in place.
      finalization.RemoveStagedDirectory();
      LOG_MSG(Message, PatchSystem::kLogFinalizeDone);
      return Updated::CleanedUp;
    }
    // Replaced below whatever happens, unless the process is stopped. Not
    // written before: a run that ends before the first change must not
    // leave a result that claims one.
    run.GetAttempt().Record(RunResult::Outcome::PartlyApplied, kStoppedHalfWay,
                            RunResult::Restart::NotAsked, true);
    finalization.Apply();
  } catch (...) {
    run.Fail(CurrentFailure(OutcomeOfCurrentFinalizeFailure()));
    return Updated::Failed;
  }
  Finalization& finalization = *phases;
  run.GetAttempt().SetVerification(assurance);
  std::exception_ptr startFailure;
  try {
    run.StartUpdatedLauncher();
  } catch (...) {
    startFailure = std::current_exception();
  }
  try {
    finalization.MakeDurable(Finalization::IfNotDurable::Keep);
  } catch (...) {
    FailNotDurable(run, startFailure);
    return Updated::Failed;
  }
  finalization.MarkApplied();
  LOG_MSG(Message, PatchSystem::kLogFinalizeDone);
  // The update is applied and durable; the result says the start failed.
  if (startFailure) std::rethrow_exception(startFailure);
  return Updated::Applied;
}

// The waits, then the update or what is left of it; the exit code of a
// failed run, or nothing.
std::optional<int> WaitAndUpdate(Run& run, const Process::StagingLock& stagingLock,
                                 std::chrono::steady_clock::time_point deadline) {
  const std::vector<PatchSystem::WaitedProcess> launcherProcesses = LauncherProcesses();
  // Meant for this run alone: the launcher started again inherits this
  // environment, and a watchdog it starts without them must not take them
  // as its own.
  SetEnvironment(RunResult::kRestartOnFailureVariable, std::nullopt);
  SetEnvironment(RunResult::kLauncherPidVariable, std::nullopt);
  SetEnvironment(RunResult::kHandOverVariable, std::nullopt);
  run.CheckLauncherNamed();
  if (stagingLock.GetState() == Process::StagingLock::State::Failed) {
    const std::string reason =
        "The staging directory's lock can't be taken: " + stagingLock.Problem();
    return run.Fail({RunResult::Outcome::FailedBeforeUpdate, reason, ReasonCode::IoError,
                     run.Info().sWatchDogDir, std::string()});
  }
  try {
    // What the wait for another watchdog took is taken from the launcher's,
    // in whole seconds: the limit is what a time-out names, and taking the
    // lock at once still takes a millisecond.
    WaitForLauncher(
        run.Info(), launcherProcesses,
        ParentExitTimeLimit() - boost::posix_time::seconds(stagingLock.Waited().count() / 1000));
  } catch (...) {
    return run.Fail(CurrentFailure(RunResult::Outcome::FailedBeforeUpdate));
  }
  if (std::optional<Failure> failure = TakeGlobalLock(run.Info(), deadline)) {
    return run.Fail(*failure);
  }
  LOG_MSG(Message, "Finalize selfupdate files");
  if (WasAppliedBefore(PatchSystem::ReadStagingState(run.Staging()), run.GetAttempt().Last())) {
    LOG_MSG(Message, "The update was applied by an earlier run; only its clean-up is left");
  } else {
    switch (ApplyUpdate(run)) {
      case Updated::Failed:
        return 1;
      case Updated::Applied:
        return std::nullopt;
      case Updated::CleanedUp:
        break;
    }
  }
  run.StartUpdatedLauncher();
  return std::nullopt;
}

// Everything after the document has been read: the wait, the lock, the
// finalize and the restart, each failure ending in the run's result.
int FinishUpdate(QCoreApplication& app, const PatchSystem::WatchDogInfo& wdi,
                 const fs::path& programFolder) {
  // One time limit for all the waits of the run: for another watchdog of
  // this staging directory, for the launcher, and for the single-instance
  // lock.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(PatchSystem::kLauncherWaitSeconds);
  // Resolved once: every step below (the journal, the backups, the
  // clean-up) works on the folder a link on its way leads to, and so does
  // the lock below, so that two spellings of one folder are one staging
  // directory. The result stays beside the path the launcher gave.
  const fs::path staging = PatchSystemTools::ResolvedPath(fs::path(wdi.sWatchDogDir));
  // Taken before anything at the staging directory is read (the last
  // result included), and held until the process ends: a watchdog that
  // comes while another works here sees what that one left.
  const Process::StagingLock stagingLock = Process::StagingLock::Acquire(staging, deadline);
  if (stagingLock.GetState() == Process::StagingLock::State::Busy) {
    // The result and the launcher's restart belong to the watchdog at work:
    // this one writes neither, so as not to replace that one's result.
    LOG_MSG(Warning, LogSystem::MakeFormat("Another watchdog is still working on %s after %s "
                                           "seconds; its result stands") %
                         wdi.sWatchDogDir % (stagingLock.Waited().count() / 1000));
    LOG_MSG(Critical,
            LogSystem::MakeFormat("Another watchdog is working on %s") % wdi.sWatchDogDir);
    return 1;
  }
  Run run(wdi, staging, programFolder);
  if (const std::optional<int> failed = WaitAndUpdate(run, stagingLock, deadline)) return *failed;
  RemoveWatchdogDirectory(wdi.sWatchDogDir, staging);
  LOG_MSG(Message, kLogExitWatchdog);
  QTimer::singleShot(0, &app, SLOT(quit()));
  return app.exec();
}

}  // namespace

int RunWatchdog(int argc, char* argv[]) {
  LogSystem::Init(argc, argv, kWatchdogLogFile);
  try {
    LOG_MSG(Debug, GetEnvironmentInfo());
    LOG_MSG(Debug, LogSystem::GetLogDirectory());

    QCoreApplication app(argc, argv);

    LOG_MSG(Debug, "Read watchdog info");
    const std::string input = ReadStandardInput(kMaxWatchdogInfoBytes);
    if (input.size() > kMaxWatchdogInfoBytes) {
      // Refused unparsed and unlogged: its size alone is the fault.
      BOOST_THROW_EXCEPTION(
          SerializationError(
              LogSystem::MakeFormat("The watchdog info on standard input is larger than %s bytes; "
                                    "refused unread") %
              kMaxWatchdogInfoBytes)
          << ReasonCodeInfo(ReasonCode::BadHandOver));
    }
    LOG_MSG(Debug, input);
    const PatchSystem::WatchDogInfo wdi = ReadHandOverDocument(input);
    return FinishUpdate(app, wdi, ProgramFolder(argc > 0 ? argv[0] : ""));
  } catch (...) {
    LogFailure(LogSystem::LogLevel::Critical,
               CurrentFailure(RunResult::Outcome::FailedBeforeUpdate));
  }
  return 1;
}
