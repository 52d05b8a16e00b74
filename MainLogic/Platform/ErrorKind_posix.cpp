// POSIX: the system's error numbers are errno values.
#include "ErrorKind.h"

namespace Platform {

ErrorKind KindOfSystemError(int value) { return KindOfErrno(value); }

}  // namespace Platform
