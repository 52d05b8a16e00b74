#include "StandardInput.h"

#include <fcntl.h>
#include <unistd.h>

#include "ScopedFd.h"

namespace Platform {

bool ReleaseStandardInput() {
  const ScopedFd nullDevice(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullDevice.Valid()) return false;
  // dup2 gives descriptor 0 no close-on-exec: the programs started later get it.
  return ::dup2(nullDevice.Get(), STDIN_FILENO) >= 0;
}

}  // namespace Platform
