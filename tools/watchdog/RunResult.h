// The result of a watchdog run, as the launcher finds it at its next start.
//
// Every run that has read its hand-over document writes one small text file
// beside the staging directory, <staging-dir>.watchdog-result: one
// "key=value" line per item, UTF-8, in the platform's text mode. It outlives
// the staging directory, which is removed after a successful update, and a
// launcher finds it from the staging directory it already knows. It is
// replaced atomically (written under a temporary name and renamed), so a
// reader sees the previous result or the new one, never a part.
//
// The file has a fixed size, a multiple of kReservedSize bytes: the text is
// followed by a "padding=" line of blanks, an item that every reader
// ignores. The place is reserved before the watchdog runs (Reserve, at
// stage and at the hand-over), so that a run on a full disk, which can't
// write a new file, can still rewrite the existing one in place: that needs
// no new blocks. A file that holds nothing but the padding is a reserved
// place and reads as no result.
//
// The watchdog also writes it just before it begins to change anything,
// marked "interrupted=yes": a result still marked so at a later start means
// the watchdog was stopped half-way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace RunResult {

// What the run left the installation as.
enum class Outcome {
  Applied,             // "applied": the update is in place
  Refused,             // "refused": refused with nothing touched
  RolledBack,          // "rolled-back": failed, and everything was put back
  PartlyApplied,       // "partly-applied": part is in place; handing over again finishes it
  FailedBeforeUpdate,  // "failed-before-update": the document, the wait or the lock failed
};

// Whether the watchdog starts the launcher again after this run.
enum class Restart {
  Yes,       // "yes": after success, or after a failure when the hand-over asked for it
  NotAsked,  // "not-asked": a failure, and the hand-over did not ask for a restart
  HeldBack,  // "held-back": the third failure in a row for this staging directory
  Failed,    // "failed": the launcher could not be started
};

const char* OutcomeName(Outcome outcome);
const char* RestartName(Restart restart);

// True for every outcome but Applied.
bool IsFailure(Outcome outcome);

struct Result {
  Outcome outcome = Outcome::FailedBeforeUpdate;
  // One line in plain words; empty after success.
  std::string reason;
  // The failure's code, a name of ReasonCodeName (MainLogic/Core/ReasonCode.h)
  // or one a later version adds; empty after success.
  std::string reasonCode;
  // The file or folder the failure concerns (UTF-8); empty when there is none.
  std::string path;
  Restart restart = Restart::NotAsked;
  // The attempts at this staging directory so far, this one included.
  int attempt = 1;
  // The failed attempts in a row, this one included; 0 after success.
  int failuresInARow = 0;
  // The staging directory as the hand-over document names it.
  std::string stagingDir;
  // This run's log file; empty when there was none.
  std::string logFile;
  // When the result was written: UTC, "YYYY-MM-DDTHH:MM:SSZ".
  std::string time;
  // The version of the watchdog that wrote it.
  std::string version;
  // Written before the update began and not replaced since: the run was
  // stopped half-way (see above).
  bool interrupted = false;
  // How far the update's check vouched for it (Verify::AssuranceName):
  // "signed", "integrity-only" (no key is trusted: only that nothing
  // changed since the stage), "unchecked", "checked-before" (a resumed
  // run); empty when the check was not reached or refused the update.
  std::string verification;
};

// <staging-dir>.watchdog-result beside the staging directory (a trailing
// separator of `stagingDir` is not part of its name).
boost::filesystem::path ResultFilePath(const boost::filesystem::path& stagingDir);

// The file's text, LF line ends, keys in a fixed order: outcome, reason,
// reason-code, path, restart, attempt, failures-in-a-row, staging, log, time, version,
// interrupted, verification. A line break in a value (only a POSIX path can hold one) is
// written as a blank.
std::string Format(const Result& result);

// Reads the text of a result file: LF or CR LF line ends, keys in any order,
// unknown keys and lines without "=" ignored, the value being everything
// after the first "=". Nothing when outcome, staging or attempt is missing or
// does not read.
std::optional<Result> Parse(const std::string& text);

// The result in `file`; nothing when there is none or it does not read.
std::optional<Result> Read(const boost::filesystem::path& file);

// The size of a reserved result file, and the unit its size grows in when
// a result is longer: one block of most file systems.
constexpr std::size_t kReservedSize = 4096;

// How Write put the result in place.
enum class Written {
  Replaced,  // a new file renamed over the old one
  InPlace,   // the reserved file rewritten in place
};

// Writes `result` to `file`, padded to a multiple of kReservedSize bytes:
// atomically, as a new file renamed over the old one, or, when no new file
// can be written (a full disk), by rewriting the existing file in place
// when it is large enough (a reason too long for it is cut short). Throws
// SerializationError when neither can be done.
Written Write(const boost::filesystem::path& file, const Result& result);

// Reserves the place of the result in `file`: a missing file becomes a
// reserved place (padding alone), a result file smaller than kReservedSize
// (written by an older watchdog) is rewritten padded, keeping its result;
// anything else is left as it is. Throws SerializationError when the file
// can't be written.
void Reserve(const boost::filesystem::path& file);

// Replaces whatever `file` holds by a reserved place: the results of
// earlier runs are forgotten, and the place stays. Throws
// SerializationError when the file can't be written.
void ReserveAnew(const boost::filesystem::path& file);

// The current time in the form of Result::time.
std::string CurrentTime();

// The environment variables between a launcher, the watchdog and the
// launcher it starts again (UTF-8 values; UTF-16 on Windows).
//
// Set by the hand-over for the watchdog: any value asks it to start the
// launcher again after a failed run too.
constexpr const char* kRestartOnFailureVariable = "WATCHDOG_RESTART_ON_FAILURE";
// Set by the hand-over for the watchdog: the launcher's processes, which the
// watchdog waits for as well as for its executable; a list of decimal
// process numbers with their start marks (WaitedProcesses.h).
constexpr const char* kLauncherPidVariable = "WATCHDOG_LAUNCHER_PID";
// Set by the watchdog for the launcher it starts: the outcome's name.
constexpr const char* kOutcomeVariable = "WATCHDOG_OUTCOME";
// Set by the watchdog for the launcher it starts: the result file's path.
constexpr const char* kResultFileVariable = "WATCHDOG_RESULT_FILE";
// Set by the hand-over for the watchdog: how the hand-over guards against
// handing a failing update over again and again. kHandOverChecked: it came
// through the launcher kit or watchdog-handover, which refuse to hand over
// from the launcher that the watchdog started after a failure at the same
// staging directory, so the watchdog starts the launcher after every
// failure (when asked). kHandOverRetry: such a hand-over, asked to retry
// all the same; then, as when it is unset (a launcher that writes the
// document itself, an older kit), the watchdog keeps its own guard and
// holds the launcher back from the third failure in a row on.
constexpr const char* kHandOverVariable = "WATCHDOG_HANDOVER";
constexpr const char* kHandOverChecked = "checked";
constexpr const char* kHandOverRetry = "retry";

// From this many failed attempts in a row at one staging directory on, the
// watchdog's guard holds the launcher back, and the kit and
// watchdog-handover refuse to hand the stage over unless asked to retry.
constexpr int kFailuresBeforeHoldingBack = 3;

}  // namespace RunResult
