#include "Environment.h"

#include <cstdlib>

namespace Platform {

bool EnvironmentVariableIsSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace Platform
