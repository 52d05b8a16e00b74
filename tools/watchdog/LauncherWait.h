// How long the watchdog waits, in all, for the launcher it replaces to end:
// first the launcher's process, then every process that runs its executable.
// The watchdog, its usage text, the hand-over command's usage text and the
// launcher kit take the figure from here; a test holds the documentation to
// it.
#pragma once

// The figure as a literal, so that usage texts can be put together at
// compile time; code uses kLauncherWaitSeconds.
#define WATCHDOG_WAIT_SECONDS 30
#define WATCHDOG_TEXT_OF_(value) #value
#define WATCHDOG_TEXT_OF(value) WATCHDOG_TEXT_OF_(value)
#define WATCHDOG_WAIT_TEXT WATCHDOG_TEXT_OF(WATCHDOG_WAIT_SECONDS)

namespace PatchSystem {

constexpr int kLauncherWaitSeconds = WATCHDOG_WAIT_SECONDS;

}  // namespace PatchSystem
