// What the run's result says about a failure, taken from the exception that
// ended the run.
#pragma once

#include <string>

#include "tools/watchdog/RunResult.h"

// One line in plain words from the exception being handled: its message,
// then the message of each nested cause in turn, line breaks made blanks.
// No throw location, type names or function signatures: those are for the
// log's diagnostic text, not for a player. A file-system error gives the
// system's message and the paths that the reason does not name yet, not the
// name of the library function that failed. Call only inside a catch handler.
std::string ReasonOfCurrentException();

// What a failure of the finalize, the exception being handled, left the
// installation as: its FinalizeOutcomeInfo for a PatchSystem::FinalizeError,
// PartlyApplied for anything else the finalize let through. Call only inside
// a catch handler.
RunResult::Outcome OutcomeOfCurrentFinalizeFailure();
