// The debugger attached to this process, and its output channel.
#pragma once

namespace Platform {

// True when a debugger is attached (Windows: IsDebuggerPresent; Linux: a
// tracer in /proc/self/status).
bool IsDebuggerAttached();

// Breaks into the attached debugger (a breakpoint trap).
void BreakIntoDebugger();

// Sends one text to the debugger output. Windows: OutputDebugStringW and
// OutputDebugStringA. POSIX: the system log at debug priority, sent without
// blocking; a missing or full log is ignored. Never fails.
void DebugOutputWide(const wchar_t* text);
void DebugOutputNarrow(const char* text);

// False when nothing could receive debugger output now, so that a caller
// may skip preparing its text. Windows: always true (a debugger or a viewer
// may listen at any time). POSIX: true while there is a system log to send
// to; without one a new look is taken at most once a second, as the sending
// functions do.
bool DebugOutputHasReceiver();

}  // namespace Platform
