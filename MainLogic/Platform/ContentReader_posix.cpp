#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ContentReader.h"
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

ContentKind ContentReader::Open(const PathChar* path) {
  native_.Reset();
  size_ = 0;
  // O_NONBLOCK: a staged pipe must not hang the open; it is refused below.
  ScopedFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) {
    if (errno != ELOOP) return ContentKind::Failed;
    // ELOOP also comes from a loop of links among the folders above.
    struct stat status {};
    if (::lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) return ContentKind::Link;
    errno = ELOOP;
    return ContentKind::Failed;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return ContentKind::Failed;
  if (!S_ISREG(status.st_mode)) return ContentKind::Other;
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return ContentKind::Failed;
  // The whole file is read once from start to end.
  (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  size_ = static_cast<std::uint64_t>(status.st_size);
  native_.Reset(new Native{std::move(fd)});
  return ContentKind::File;
}

bool ContentReader::Read(void* buffer, std::size_t capacity, std::size_t* got) {
  *got = 0;
  if (!native_.Valid()) {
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
