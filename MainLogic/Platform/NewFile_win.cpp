/*
 * Makes the CREATE_NEW open the existence test and sorts a failure by its last error.
 */
#include <windows.h>

#include "NewFile.h"
#include "ScopedHandle.h"

namespace Platform {

NewFileResult CreateNewFile(const PathChar* path) {
  // Full sharing lets other processes open, rename or delete the file while this handle is briefly
  // open.
  const ScopedHandle handle(CreateFileW(path, GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.Valid()) return NewFileResult::Created;
  const DWORD error = GetLastError();
  // A missing parent folder (ERROR_PATH_NOT_FOUND) gives Failed, not Exists.
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NewFileResult::Exists
                                                                     : NewFileResult::Failed;
}

}  // namespace Platform
