// What the environment's calls do alike on every system.
#include "Environment.h"

#include "LastError.h"

namespace Platform {

bool EnvironmentVariableIsSet(const char* name) {
  const LastErrorValues saved = ReadLastError();
  const bool set = ReadEnvironmentVariable(name).has_value();
  RestoreLastError(saved);
  return set;
}

}  // namespace Platform
