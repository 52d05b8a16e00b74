// Creating a file only where none exists yet.
//
// Two processes that pick the same name at the same moment (two watchdogs
// started within one second name their logs alike) must not share the file:
// the system's exclusive create settles which of them gets it.
#pragma once

#include "NativePath.h"

namespace Platform {

enum class NewFileResult {
  Created,  // the file did not exist and is now an empty file of ours
  Exists,   // something already has this name; nothing was changed
  Failed,   // it can't be created; the reason is in the last error
};

// Creates the empty file `path` unless anything (a file, a folder, a link,
// even a dangling one) already has that name: O_CREAT | O_EXCL on POSIX,
// CREATE_NEW on Windows. The file is closed again at once.
NewFileResult CreateNewFile(const PathChar* path);

}  // namespace Platform
