// The identifier of the watchdog's single-instance lock, as the tests expect
// it in lock names and log lines.
#pragma once

namespace TestSupport {

// Spelled out here rather than taken from the code, so that a changed
// identifier (which would let an old and a new watchdog run side by side)
// fails the tests instead of passing silently.
constexpr char kWatchdogLockIdentifier[] = "Tavik_Launcher_996d05659b8743d49802abd0ba761383";

}  // namespace TestSupport
