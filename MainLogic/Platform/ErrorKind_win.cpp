// Windows: the system's error numbers are GetLastError() values.
#include "ErrorKind.h"

namespace Platform {

ErrorKind KindOfSystemError(int value) {
  return KindOfWindowsError(static_cast<unsigned long>(value));
}

}  // namespace Platform
