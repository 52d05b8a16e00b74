// Whether a standard stream is an interactive terminal.
#pragma once

namespace Platform {

// True when this process's standard input is a terminal (a console on
// Windows) that a person types into, rather than a pipe, a file or nothing.
// A stream that cannot be examined counts as no terminal.
bool StandardInputIsTerminal();

}  // namespace Platform
