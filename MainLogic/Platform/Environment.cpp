// What the environment's calls do alike on every system.
#include "Environment.h"

#include "LastError.h"

namespace Platform {

bool EnvironmentVariableIsSet(const char* name) {
  const LastErrorKeeper keeper;
  return ReadEnvironmentVariable(name).has_value();
}

}  // namespace Platform
