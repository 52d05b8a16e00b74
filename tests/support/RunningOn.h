// Which system the tests were built for, for the few tests that cannot run
// on one of them yet. Such a test skips with its reason in the skip message,
// so that every run lists it (scripts/skipped-tests.sh).
#pragma once

#include "MainLogic/Platform/Executable.h"

namespace TestSupport {

// True in a Windows build, whose tests CI runs under Wine: where a test
// fails there for a cause not yet found, it skips and says so.
inline bool RunningOnWindows() {
  // Only the platform layer knows the system; the executable suffix is the
  // part of that knowledge it shows.
  return Platform::kExecutableSuffix[0] != '\0';
}

}  // namespace TestSupport
