// The process environment.
#pragma once

namespace Platform {

// True when the environment variable `name` (ASCII) exists, whatever its
// value, an empty one included. Windows: the process's wide environment
// (GetEnvironmentVariableW), which holds what a parent gave, whatever the
// ANSI code page; POSIX: getenv.
bool EnvironmentVariableIsSet(const char* name);

}  // namespace Platform
