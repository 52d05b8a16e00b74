// The hand-over as a command, for launchers that are not written in C++:
// one verb writes a staged update's patch record, one starts the watchdog
// detached and writes it the document about the launcher, one tells what
// became of the update. Both are
// the launcher kit's calls behind a command line, so a launcher in any
// language produces exactly what a C++ launcher does.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Handover {

// Exit codes of the command.
enum ExitCode : int {
  kDone = 0,        // the record is written / the watchdog is started
  kFailed = 1,      // the work itself failed; the reason is on standard error
  kUsageError = 2,  // the command line is wrong; nothing was done
  // status: the states of the staged update.
  kPending = 3,            // an update is staged; hand it over
  kLastAttemptFailed = 4,  // an update is staged and the last attempt at it failed
  kStagingMissing = 5,     // the staging directory does not exist (nothing pending there)
};

// Runs the command with `arguments` (without the program name): "stage",
// "start", "status", "--help" or "--version" and what follows them; an
// argument that is not valid UTF-8 is a wrong command line. Answers go to
// `out`, errors to `err`, each error one line starting with
// "watchdog-handover: ". Relative paths are taken against the current
// directory and handed on as absolute paths. Returns the exit code.
int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// The text of --help.
const char* Usage();

}  // namespace Handover
