/*
 * Converts through localtime_s, which takes the result first and returns zero on success.
 */
#include "LocalTime.h"

namespace Platform {

bool LocalTime(std::time_t time, std::tm* local) {
  if (localtime_s(local, &time) == 0) return true;
  *local = std::tm();
  return false;
}

}  // namespace Platform
