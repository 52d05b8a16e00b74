/*
 * Direct POSIX calls that keep no state between them, so a test that mounts a tmpfs must itself
 * unmount it.
 */
#include "support/SystemFaults.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TestSupport {

bool IsSuperuser() { return ::geteuid() == 0; }

unsigned long EffectiveUserId() { return ::geteuid(); }

bool SameFileSystem(const std::string& a, const std::string& b, bool* known) {
  struct stat first {};
  struct stat second {};
  *known = ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0;
  // Device numbers are compared only once both stat calls succeeded; stat follows links, so a link
  // counts as its target.
  return *known && first.st_dev == second.st_dev;
}

std::string MountTmpfs(const std::string& dir, const std::string& options) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) return "";
  return std::strerror(errno);
}

// MNT_DETACH takes the mount out of the tree even while files in it are open, where a plain
// unmount fails with EBUSY.
void UnmountLazily(const std::string& dir) { ::umount2(dir.c_str(), MNT_DETACH); }

bool GiveToNobody(const std::string& path) { return ::chown(path.c_str(), 65534, 65534) == 0; }

int MissingFolderError() { return ENOENT; }

std::string TerminalRunner() {
  const char* script = "/usr/bin/script";
  return ::access(script, X_OK) == 0 ? script : "";
}

}  // namespace TestSupport
