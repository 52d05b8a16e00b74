// Calendar time in this machine's local time zone.
#pragma once

#include <ctime>

namespace Platform {

// Breaks `time` down into `*local` in the local time zone, with the
// thread-safe call of the platform (localtime_r; localtime_s on Windows),
// which fills the caller's structure. False when the time can't be
// converted; `*local` is then zeroed.
bool LocalTime(std::time_t time, std::tm* local);

}  // namespace Platform
