#include "MainLogic/Platform/CrashExit.h"

namespace Platform {

// The default action of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT ends the
// process with that signal: a parent sees it as a crash, never as success.
void EndProcessOnCrash(int) {}

}  // namespace Platform
