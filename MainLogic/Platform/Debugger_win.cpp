// The debugger on Windows.
#include <windows.h>

#include "Debugger.h"

namespace Platform {

bool IsDebuggerAttached() { return IsDebuggerPresent() != FALSE; }

// Without a debugger, the breakpoint exception goes to the process's own handlers and, if none
// takes it, ends the process.
void BreakIntoDebugger() { DebugBreak(); }

void DebugOutputWide(const wchar_t* text) {
  if (text != nullptr) OutputDebugStringW(text);
}

void DebugOutputNarrow(const char* text) {
  if (text != nullptr) OutputDebugStringA(text);
}

bool DebugOutputHasReceiver() { return true; }

}  // namespace Platform
