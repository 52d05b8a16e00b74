// How a crashed program ends.
//
// A crash must never look like success to whoever started the program. On
// POSIX a crash ends the process with its signal, which no parent mistakes for
// exit status 0. On Windows an access violation that nobody handles goes to
// the system's crash handler, and the one of Wine (winedbg, or none when it
// is disabled) may let the process end with exit code 0.
#pragma once

namespace Platform {

// From now on, an exception or fault that nothing in the process handles
// writes one line "Unhandled exception 0x<code>" to standard error and ends
// the process at once with `exitCode` (no crash dialog, no error box).
// Windows: SetErrorMode and SetUnhandledExceptionFilter. POSIX: does nothing,
// the default action of the crash signal already ends the process visibly.
void EndProcessOnCrash(int exitCode);

}  // namespace Platform
