/*
 * Asks isatty about descriptor 0; a closed descriptor yields false.
 */
#include "Terminal.h"

#include <unistd.h>

namespace Platform {

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace Platform
