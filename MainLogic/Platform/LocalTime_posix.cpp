/*
 * Converts through localtime_r, which signals failure with a null result.
 */
#include "LocalTime.h"

namespace Platform {

bool LocalTime(std::time_t time, std::tm* local) {
  if (::localtime_r(&time, local) != nullptr) return true;
  *local = std::tm();
  return false;
}

}  // namespace Platform
