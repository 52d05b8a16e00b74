// Syncing files on Windows; folders and volumes have no call that a program
// without administrator rights may make.
#include <windows.h>

#include "Durability.h"
#include "ScopedHandle.h"

namespace Platform {

bool SyncFile(const PathChar* path) {
  ScopedHandle file(CreateFileW(path, GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return false;
  return FlushFileBuffers(file.Get()) != 0;
}

bool SyncFolder(const PathChar*) { return true; }

bool SyncFileSystem(const PathChar*) { return true; }

}  // namespace Platform
