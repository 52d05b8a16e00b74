// The last error on POSIX: the system reports its errors through errno, so
// both numbers of the record are errno.
#include "LastError.h"

#include <cerrno>

namespace Platform {

LastErrorValues ReadLastError() {
  const int error = errno;
  LastErrorValues values;
  values.system = error;
  values.crt = error;
  return values;
}

void ClearLastError() { errno = 0; }

bool IsInUseError(const LastErrorValues& error) {
  return error.system == ETXTBSY || error.system == EBUSY;
}

bool IsNotFoundError(const LastErrorValues& error) { return error.system == ENOENT; }

void RestoreLastError(const LastErrorValues& values) { errno = values.crt; }

void SetLastSystemError(int error) { errno = error; }

}  // namespace Platform
