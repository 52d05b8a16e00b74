// Folder checks on Windows: the volume serial number of an opened handle,
// and an open of the folder asking for the rights to add files and folders,
// which the system grants or refuses by the folder's security.
#include <windows.h>

#include "ScopedHandle.h"
#include "VolumeChecks.h"

namespace Platform {

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

PathLimits NativePathLimits() {
  PathLimits limits;
  limits.maxPath = MAX_PATH - 1;
  limits.maxDirectoryPath = MAX_PATH - 13;
  limits.maxElement = 255;
  return limits;
}

bool VolumeOf(const PathChar* path, std::uint64_t* volume) {
  // FILE_FLAG_BACKUP_SEMANTICS: needed to open a directory.
  const ScopedHandle handle(CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.Valid()) return false;
  BY_HANDLE_FILE_INFORMATION info;
  // The owner keeps the last error when it closes the handle.
  if (!GetFileInformationByHandle(handle.Get(), &info)) return false;
  *volume = info.dwVolumeSerialNumber;
  return true;
}

bool CanChangeEntries(const PathChar* directory) {
  const ScopedHandle handle(CreateFileW(directory, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, kShareAll,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
  return handle.Valid();
}

}  // namespace Platform
