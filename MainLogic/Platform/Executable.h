// How executables are named on this platform.
//
// Windows runs only files with an executable suffix, and CreateProcessW does
// not add ".exe" to a name without one; POSIX executables carry no suffix.
// Every place that names one of our programs (the watchdog beside a launcher,
// the launcher to restart, the samples, the tests) builds the name here.
#pragma once

#include <string>

namespace Platform {

// The suffix of an executable file name: ".exe" on Windows, empty on POSIX.
// It equals CMake's CMAKE_EXECUTABLE_SUFFIX for the target platform.
#ifdef _WIN32
inline constexpr char kExecutableSuffix[] = ".exe";
#else
inline constexpr char kExecutableSuffix[] = "";
#endif

// The file name of the program `baseName` on this platform: "watchdog" is
// "watchdog.exe" on Windows and "watchdog" on POSIX. `baseName` must not
// carry the suffix already.
inline std::string ExecutableFileName(const std::string& baseName) {
  return baseName + kExecutableSuffix;
}

}  // namespace Platform
