// Windows: the errors of MoveFileExW and DeleteFileW for a file that another
// process holds open.
#include <windows.h>

#include "TransientFileError.h"

namespace Platform {

bool IsTransientFileError(int systemError) {
  switch (static_cast<DWORD>(systemError)) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

bool OpenFileBlocksReplace() { return true; }

}  // namespace Platform
