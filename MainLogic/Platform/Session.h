// The number of the user session this process runs in.
#pragma once

#include <cstdint>

namespace Platform {

// Windows: ProcessIdToSessionId of the current process, looked up in
// kernel32 at run time; false when the function is missing. POSIX: the real
// user id, always available. A failed Windows call yields 0.
bool CurrentSessionNumber(std::uint32_t* session);

}  // namespace Platform
