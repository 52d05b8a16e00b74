// The floor of the finalize's job, on POSIX calls (see Floor.h).
#include "bench/Floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void ThrowErrno(const char* call, const std::string& name) {
  throw std::runtime_error(std::string(call) + " " + name + ": " + std::strerror(errno));
}

// An open directory handle, closed with its owner.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(DirFd&& other) noexcept : fd_(other.Release()) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int Get() const { return fd_; }
  // Hands the handle over (to fdopendir, which closes it with the stream).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

DirFd OpenDirAt(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) ThrowErrno("openat", name);
  return DirFd(fd);
}

// Moves every entry of the directory open as `from` into the directory open
// as `to`: folders are made (once; one that is there already is used) and
// walked, files renamed; the emptied staged folders are removed on the way
// back. `skip`, when given, names an entry that stays (the record folder).
void FloorMoveTree(DirFd from, int to, const char* skip) {
  DIR* const stream = ::fdopendir(from.Get());
  if (stream == nullptr) ThrowErrno("fdopendir", "");
  from.Release();
  const int fromFd = ::dirfd(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const char* const name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (skip != nullptr && std::strcmp(name, skip) == 0) continue;
    if (entry->d_type == DT_DIR) {
      if (::mkdirat(to, name, 0777) != 0 && errno != EEXIST) ThrowErrno("mkdirat", name);
      DirFd target = OpenDirAt(to, name);
      FloorMoveTree(OpenDirAt(fromFd, name), target.Get(), nullptr);
      if (::unlinkat(fromFd, name, AT_REMOVEDIR) != 0) ThrowErrno("rmdir", name);
    } else {
      if (::renameat(fromFd, name, to, name) != 0) ThrowErrno("renameat", name);
    }
  }
  ::closedir(stream);
}

// Removes the files of the directory `name` in `parent`, then the directory.
void FloorRemoveFlat(int parent, const char* name) {
  DirFd dir = OpenDirAt(parent, name);
  DIR* const stream = ::fdopendir(dir.Get());
  if (stream == nullptr) ThrowErrno("fdopendir", name);
  dir.Release();
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::unlinkat(::dirfd(stream), entry->d_name, 0) != 0) ThrowErrno("unlink", entry->d_name);
  }
  ::closedir(stream);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) ThrowErrno("rmdir", name);
}

// The floor of the finalize's job: the staged files moved into `to`, the
// staged tree removed.
}  // namespace

void Floor(const fs::path& staging, const fs::path& to, const char* skip) {
  const DirFd parent(::open(staging.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.Get() < 0) ThrowErrno("open", staging.parent_path().string());
  const std::string stagingName = staging.filename().string();
  {
    const DirFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.Get() < 0) ThrowErrno("open", to.string());
    DirFd root = OpenDirAt(parent.Get(), stagingName.c_str());
    const DirFd rootAgain(::dup(root.Get()));
    FloorMoveTree(std::move(root), target.Get(), skip);
    if (skip != nullptr) FloorRemoveFlat(rootAgain.Get(), skip);
  }
  if (::unlinkat(parent.Get(), stagingName.c_str(), AT_REMOVEDIR) != 0) {
    ThrowErrno("rmdir", stagingName);
  }
}

void SyncFileSystemOf(const fs::path& path) {
  const DirFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) ThrowErrno("open", path.string());
  if (::syncfs(dir.Get()) != 0) ThrowErrno("syncfs", path.string());
}
