// The session number on POSIX is the real user id: the processes of one user
// share it, those of another user do not.
#include "Session.h"

#include <unistd.h>

namespace Platform {

bool CurrentSessionNumber(std::uint32_t* session) {
  *session = static_cast<std::uint32_t>(::getuid());
  return true;
}

}  // namespace Platform
