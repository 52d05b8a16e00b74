// The watchdog's whole run, from the command line to the exit code.
#pragma once

#include <cstddef>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// The relative log file path, resolved against the program's directory.
constexpr const char* kWatchdogLogFile = "../logs/watchdog.txt";

// The largest watchdog info document accepted on standard input, in bytes:
// a launcher's description of itself is a few KiB; anything over this is
// refused before it is parsed or logged.
constexpr std::size_t kMaxWatchdogInfoBytes = std::size_t{1024} * 1024;

// The last line of a run that got through: everything before it is done.
constexpr const char* kLogExitWatchdog = "Exit watchdog";

// How long the launcher's executable may stay held before the run fails.
boost::posix_time::time_duration ParentExitTimeLimit();

// Runs the watchdog: sets up logging, reads the watchdog info from standard
// input (at most kMaxWatchdogInfoBytes), locks the staging directory (waiting
// for another watchdog at work there), waits for the launcher to end (its
// processes, when the hand-over named them in WATCHDOG_LAUNCHER_PID, see
// WaitedProcesses.h, and its executable), takes the single-instance lock
// (waiting for another watchdog that holds it), all three within one time
// limit,
// finalizes the staged update, restarts the launcher, removes the staging
// directory and returns 0 after the event loop has dispatched the queued
// quit. Once the document is read, every run that got the staging
// directory's lock leaves its result beside the staging directory
// (RunResult.h); one that did not leaves the result and the launcher to the
// watchdog that holds it. A failure starts the launcher again too
// when WATCHDOG_RESTART_ON_FAILURE is set: always when the hand-over came
// through the launcher kit or watchdog-handover (WATCHDOG_HANDOVER=checked),
// which refuse to repeat a hand-over that just failed; otherwise not once
// the failures in a row at this staging directory have reached
// RunResult::kFailuresBeforeHoldingBack. Every failure is logged as a
// Critical line, which ends the process with exit(-42).
int RunWatchdog(int argc, char* argv[]);
