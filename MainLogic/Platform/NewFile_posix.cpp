/*
 * Makes the open itself the existence test, so no other process can slip in between check and
 * creation.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "NewFile.h"
#include "ScopedFd.h"

namespace Platform {

NewFileResult CreateNewFile(const PathChar* path) {
  // The process's umask narrows mode 0666.
  const ScopedFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.Valid()) return NewFileResult::Created;
  return errno == EEXIST ? NewFileResult::Exists : NewFileResult::Failed;
}

}  // namespace Platform
