#include "support/SystemFaults.h"

#include <windows.h>

namespace TestSupport {

// No superuser, mounts or numeric owners to hand files to here.

bool IsSuperuser() { return false; }

unsigned long EffectiveUserId() { return 0; }

bool SameFileSystem(const std::string&, const std::string&, bool* known) {
  *known = false;
  return false;
}

std::string MountTmpfs(const std::string&, const std::string&) {
  return "a tmpfs is a POSIX file system";
}

void UnmountLazily(const std::string&) {}

bool GiveToNobody(const std::string&) { return false; }

int MissingFolderError() { return ERROR_PATH_NOT_FOUND; }

std::string TerminalRunner() { return ""; }

}  // namespace TestSupport
