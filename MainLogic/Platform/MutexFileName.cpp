#include "NamedMutex.h"

namespace Platform {

std::string MutexFileName(const std::string& name) { return "todo"; }

}  // namespace Platform
