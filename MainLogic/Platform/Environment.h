// The process's own environment variables and process numbers.
//
// Names and values are UTF-8 text on every system; on Windows they travel
// as UTF-16 (GetEnvironmentVariableW, SetEnvironmentVariableW), never through
// the ANSI code page, so a path with letters outside it survives. A variable
// set here is inherited by every process this one starts afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Platform {

// True when the variable `name` (ASCII) exists, an empty value included (on
// Windows not one that ReadEnvironmentVariable can't read). It leaves the
// thread's last error as it was, so that it can be asked between a failed
// call and the report of its error.
bool EnvironmentVariableIsSet(const char* name);

// The value of the variable `name`, or nothing when it is not set (or, on
// Windows, when it does not convert to UTF-8).
std::optional<std::string> ReadEnvironmentVariable(const std::string& name);

// Sets the variable `name` to `value`, or removes it when `value` is
// nothing. False when the system refuses, with the reason in the last error.
bool WriteEnvironmentVariable(const std::string& name, const std::optional<std::string>& value);

// The full path of this process's executable as UTF-8 text: Linux
// /proc/self/exe (links resolved), Windows GetModuleFileNameW (the one place
// that asks it; ProgramPath answers with this on Windows). Empty where the
// system can't tell (other POSIX systems; on Windows a name that is no valid
// Unicode).
std::string CurrentExecutablePath();

// The number of this process.
std::int64_t CurrentProcessId();

// The number of the process that started this one, as the system knows it
// now: POSIX getppid (so 1 or a reaper once that process has ended); Windows
// the parent number of this process's entry in a Toolhelp snapshot (the
// number may already be reused once the parent has ended). 0 when it can't
// be found.
std::int64_t ParentProcessId();

}  // namespace Platform
