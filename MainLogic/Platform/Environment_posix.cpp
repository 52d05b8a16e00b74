/*
 * Reads and changes the process's environment through the C library and asks the system for the
 * program's path and process numbers. The calls keep no state of their own here; what they share
 * is the process-wide environment.
 */
#include "Environment.h"

#include <unistd.h>

#include <cstdlib>

namespace Platform {

std::optional<std::string> ReadEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer from getenv.
  return std::string(value);
}

bool WriteEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) return ::setenv(name.c_str(), value->c_str(), 1) == 0;
  return ::unsetenv(name.c_str()) == 0;
}

std::string CurrentExecutablePath() {
#ifdef __linux__
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", &path[0], path.size());
    if (length < 0) return std::string();
    // readlink cuts a long path without an error, so a full buffer may hold only part of it: 256
    // bytes returned for 256 means another try with 512.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
#else
  return std::string();
#endif
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

std::int64_t ParentProcessId() { return static_cast<std::int64_t>(::getppid()); }

}  // namespace Platform
