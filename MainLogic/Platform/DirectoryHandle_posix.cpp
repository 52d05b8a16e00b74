// Open directories on POSIX: descriptors and renameat.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <utility>

#include "DirectoryHandle.h"
#include "ScopedFd.h"

namespace Platform {

struct DirectoryHandle::Native {
  ScopedFd fd;
};

void DirectoryHandle::NativeTraits::Free(Native* native) { delete native; }

bool DirectoryHandle::Open(const PathChar* path) {
  native_.Reset();
  ScopedFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  native_.Reset(new Native{std::move(fd)});
  return true;
}

bool RenameEntry(const DirectoryHandle& from, const PathChar* fromName, const DirectoryHandle& to,
                 const PathChar* toName) {
  if (!from.IsOpen() || !to.IsOpen()) {
    errno = EBADF;
    return false;
  }
  return ::renameat(from.native_.Get()->fd.Get(), fromName, to.native_.Get()->fd.Get(), toName) ==
         0;
}

}  // namespace Platform
