#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ContentReader.h"
#include "Detail/DirectoryHandleNative_posix.h"
#include "ScopedFd.h"

namespace Platform {

struct ContentReader::Native {
  ScopedFd fd;
};

template <>
void HeapTraits<ContentReader::Native>::Free(ContentReader::Native* native) {
  const int savedErrno = errno;
  delete native;
  errno = savedErrno;
}

namespace {

// O_NONBLOCK: a staged pipe must not hang the open; it is refused below. On
// a regular file the flag changes nothing, so it stays set for the reads.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Files up to this size are read in one or two calls, before any read-ahead
// the advice would start could pay for the call that gives it.
constexpr off_t kAdviseFrom = off_t{256} * 1024;

// What opening `name` in `dir` (AT_FDCWD: a path) came to, `fd` the result
// of the open.
ContentKind Opened(int dir, const PathChar* name, ScopedFd fd, ScopedFd* into,
                   std::uint64_t* size) {
  if (!fd.Valid()) {
    if (errno != ELOOP) return ContentKind::Failed;
    // ELOOP also comes from a loop of links among the folders above.
    struct stat status {};
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
      return ContentKind::Link;
    }
    errno = ELOOP;
    return ContentKind::Failed;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return ContentKind::Failed;
  if (!S_ISREG(status.st_mode)) return ContentKind::Other;
  // A large file is read once from start to end.
  if (status.st_size >= kAdviseFrom) (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  *size = static_cast<std::uint64_t>(status.st_size);
  *into = std::move(fd);
  return ContentKind::File;
}

}  // namespace

ContentKind ContentReader::Open(const PathChar* path) {
  if (!native_.Valid()) native_.Reset(new Native);
  native_.Get()->fd.Reset();
  size_ = 0;
  return Opened(AT_FDCWD, path, ScopedFd(::open(path, kOpenFlags)), &native_.Get()->fd, &size_);
}

ContentKind ContentReader::OpenIn(const DirectoryHandle& folder, const PathChar* name) {
  if (!native_.Valid()) native_.Reset(new Native);
  native_.Get()->fd.Reset();
  size_ = 0;
  if (!folder.IsOpen()) {
    errno = EBADF;
    return ContentKind::Failed;
  }
  const int dir = folder.native_.Get()->fd.Get();
  return Opened(dir, name, ScopedFd(::openat(dir, name, kOpenFlags)), &native_.Get()->fd, &size_);
}

bool ContentReader::Read(void* buffer, std::size_t capacity, std::size_t* got) {
  *got = 0;
  if (!native_.Valid() || !native_.Get()->fd.Valid()) {
    errno = EBADF;
    return false;
  }
  for (;;) {
    const ssize_t count = ::read(native_.Get()->fd.Get(), buffer, capacity);
    if (count >= 0) {
      *got = static_cast<std::size_t>(count);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace Platform
