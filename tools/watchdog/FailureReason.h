// What the run's result and the log's Critical line say about a failure,
// taken from the exception that ended the run.
#pragma once

#include <string>

#include "MainLogic/Core/ReasonCode.h"
#include "tools/watchdog/RunResult.h"

// One line in plain words from the exception being handled: its message,
// then the message of each nested cause in turn, line breaks made blanks.
// No throw location, type names or function signatures: those are for the
// log's diagnostic text, not for a player. A file-system error gives the
// system's message and the paths that the reason does not name yet, not the
// name of the library function that failed. One of our errors for a failed
// system call (SystemFailure) gives its own message ("Can't list a:
// {...}"), except that a failed rename reads as the file-system error of a
// rename did, and that such an error adds nothing where the reason quotes
// its system error and names its paths already. Call only inside a catch
// handler.
std::string ReasonOfCurrentException();

// What a launcher may act on, for the exception being handled.
struct FailureReport {
  // ReasonOfCurrentException().
  std::string reason;
  // The first of these, looking at the exception and then at each nested
  // cause in turn (the outermost that tells wins):
  // - a ReasonCodeInfo attached to one of them;
  // - the code of a system error one of them carries (a file-system or
  //   system error's code, a SystemErrorInfo): ReasonCodeOfSystemError;
  // - the kind of failure: bad-hand-over for a document that does not read
  //   (the archive's errors), invalid-update for a finalize that refused
  //   the update untouched;
  // - io-error.
  ReasonCode code = ReasonCode::IoError;
  // The file or folder concerned (UTF-8): the first SubjectPathInfo, else
  // the first path of the first file-system error that names one; empty
  // when there is none.
  std::string path;
};

// The report of the exception being handled. Call only inside a catch
// handler.
FailureReport ReportOfCurrentException();

// What a failure of the finalize, the exception being handled, left the
// installation as: its FinalizeOutcomeInfo for a PatchSystem::FinalizeError,
// PartlyApplied for anything else the finalize let through. Call only inside
// a catch handler.
RunResult::Outcome OutcomeOfCurrentFinalizeFailure();
