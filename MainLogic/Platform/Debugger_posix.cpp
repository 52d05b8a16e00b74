#include "Debugger.h"

namespace Platform {

bool IsDebuggerAttached() { return false; }
void BreakIntoDebugger() {}
void DebugOutputWide(const wchar_t* text) {}
void DebugOutputNarrow(const char* text) {}

}  // namespace Platform
