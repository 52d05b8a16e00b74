// The last error on Windows: the system's own error (GetLastError) and the
// C runtime's errno are separate, and a failed C runtime call may set both.
#include <windows.h>

#include <cerrno>

#include "LastError.h"

namespace Platform {

LastErrorValues ReadLastError() {
  LastErrorValues values;
  values.system = static_cast<int>(GetLastError());
  values.crt = errno;
  return values;
}

void ClearLastError() {
  SetLastError(ERROR_SUCCESS);
  errno = 0;
}

bool IsInUseError(const LastErrorValues& error) {
  // _wfopen reports every refusal as EACCES; the system's own error tells a
  // file that another process holds from one that may never be opened.
  const DWORD system = static_cast<DWORD>(error.system);
  return system == ERROR_SHARING_VIOLATION || system == ERROR_LOCK_VIOLATION;
}

bool IsNotFoundError(const LastErrorValues& error) {
  const DWORD system = static_cast<DWORD>(error.system);
  return system == ERROR_FILE_NOT_FOUND || system == ERROR_PATH_NOT_FOUND;
}

void RestoreLastError(const LastErrorValues& values) {
  errno = values.crt;
  SetLastError(static_cast<DWORD>(values.system));
}

void SetLastSystemError(int error) {
  errno = 0;
  SetLastError(static_cast<DWORD>(error));
}

}  // namespace Platform
