// What an open DirectoryHandle holds on POSIX, shared inside this layer with
// the services that work relative to it. POSIX only.
#pragma once

#include "../DirectoryHandle.h"
#include "../ScopedFd.h"

namespace Platform {

struct DirectoryHandle::Native {
  ScopedFd fd;
};

}  // namespace Platform
