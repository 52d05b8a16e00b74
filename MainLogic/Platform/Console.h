// The console behind the standard streams and its text attributes.
//
// Attributes are 16-bit Windows console text attributes (foreground bits
// 0-3, background bits 4-7). On POSIX a stream is a console when it is a
// terminal; its attributes are kept by this layer (starting at 7, grey on
// black) and every change is written to the stream as an ANSI sequence.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

enum class StdStream { Output, Error };

// Reads the current text attributes of the console behind `stream`. Returns
// false when the stream is not a console.
bool GetConsoleAttributes(StdStream stream, std::uint16_t* attributes);

// Sets the text attributes of the console behind `stream`. Returns false
// when the stream is not a console.
bool SetConsoleAttributes(StdStream stream, std::uint16_t attributes);

// The ANSI sequence that shows `attributes` on a terminal: a reset, then the
// foreground and background colours. A pure function.
std::string AnsiSequenceFor(std::uint16_t attributes);

// True when nothing can ever read what is written to `stream`: POSIX, the
// stream is the null device (the character device of /dev/null); Windows,
// the process has no such standard handle, or the handle is the null device
// (NUL). A terminal, a console, a file or a pipe is never discarded. Asked
// once; the answer holds until the stream is redirected.
bool IsStreamDiscarded(StdStream stream);

// Makes a write to a standard stream whose reader has gone away fail with
// an error instead of ending the process. On POSIX the broken-pipe signal
// gets a handler that does nothing (unlike an ignored signal, a handler is
// not passed on to programs this process starts); Windows raises no such
// signal. Call once, before the first write.
void KeepRunningWhenReadersGo();

// The process-wide lock around console colour changes (a critical section on
// Windows). Created on first use, destroyed at process exit. It is recursive
// on every system: the thread that holds it may take it again, and releases
// it once per LockConsole.
void LockConsole();
void UnlockConsole();

}  // namespace Platform
