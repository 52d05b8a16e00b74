// POSIX: an open file never blocks a rename or an unlink, so no error of
// either means "held for a moment" (see the header for EBUSY).
#include "TransientFileError.h"

namespace Platform {

bool IsTransientFileError(int) { return false; }

bool OpenFileBlocksReplace() { return false; }

}  // namespace Platform
