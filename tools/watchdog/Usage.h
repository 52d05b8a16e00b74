// What the watchdog says to a person: the answers to --help and --version,
// and the hint for someone who started it from a terminal by hand. A
// launcher's hand-over passes no such argument and is not affected.
#pragma once

#include <optional>
#include <ostream>

// When the first argument asks for information ("--help", "-h" or
// "--version"), writes the answer to `out` and returns the exit code, 0;
// otherwise writes nothing and returns nothing, and the run goes on. Reads
// neither standard input nor the environment, and sets up no logging.
std::optional<int> AnswerInformationRequest(int argc, char* argv[], std::ostream& out);

// The usage text printed by --help.
const char* WatchdogUsage();

// Written to standard error before standard input is read when standard
// input is a terminal: the watchdog would otherwise wait without a word for
// a document that nobody is going to type.
const char* StandardInputHint();
