// The checked mutex directory, shared inside this layer with the lock file,
// which lives beside the mutexes. POSIX only.
#pragma once

#include <string>

#include "../ScopedFd.h"

namespace Platform::Detail {

// A descriptor of its own for the mutex directory, opened and checked as the
// first mutex would open it (created when missing), and the path it stands
// for in `*directory`. An empty owner when the directory is refused, with
// `*problem` set to one sentence naming it and why, and errno set.
ScopedFd OpenMutexDirectory(std::string* directory, std::string* problem);

}  // namespace Platform::Detail
