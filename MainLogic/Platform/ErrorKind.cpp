// Both tables; they name no header of either system, so the numbers of the
// Windows errors are spelled out here.
#include "ErrorKind.h"

#include <cerrno>

namespace Platform {

ErrorKind KindOfErrno(int value) {
  switch (value) {
    case ENOSPC:
#ifdef EDQUOT  // not in every C runtime's errno.h
    case EDQUOT:
#endif
      return ErrorKind::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::AccessDenied;
    case ETXTBSY:
    case EBUSY:
      return ErrorKind::InUse;
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    default:
      return ErrorKind::Other;
  }
}

ErrorKind KindOfWindowsError(unsigned long value) {
  switch (value) {
    case 39:    // ERROR_HANDLE_DISK_FULL
    case 112:   // ERROR_DISK_FULL
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
      return ErrorKind::NoSpace;
    case 5:     // ERROR_ACCESS_DENIED
    case 19:    // ERROR_WRITE_PROTECT
    case 65:    // ERROR_NETWORK_ACCESS_DENIED
    case 740:   // ERROR_ELEVATION_REQUIRED
    case 1314:  // ERROR_PRIVILEGE_NOT_HELD
    case 6009:  // ERROR_FILE_READ_ONLY
      return ErrorKind::AccessDenied;
    case 32:    // ERROR_SHARING_VIOLATION
    case 33:    // ERROR_LOCK_VIOLATION
    case 170:   // ERROR_BUSY
    case 1224:  // ERROR_USER_MAPPED_FILE
      return ErrorKind::InUse;
    case 2:  // ERROR_FILE_NOT_FOUND
    case 3:  // ERROR_PATH_NOT_FOUND
      return ErrorKind::NotFound;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace Platform
