// Directory listings on POSIX: readdir and the entry type it reports.
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "DirectoryListing.h"
#include "ScopedFd.h"

namespace Platform {

struct DirectoryListing::Native {
  ScopedDir dir;
};

template <>
void HeapTraits<DirectoryListing::Native>::Free(DirectoryListing::Native* native) {
  delete native;
}

namespace {

EntryType TypeOf(const dirent& entry) {
#ifdef _DIRENT_HAVE_D_TYPE
  switch (entry.d_type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Link;
    default:
      return EntryType::Unknown;
  }
#else
  (void)entry;
  return EntryType::Unknown;
#endif
}

// Matches "." and ".." but not "..." or ".git". The checks run from left to right, so name[2] is
// read only after name[1] proved to be a dot, and a short name is not read past its NUL.
bool IsDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool DirectoryListing::Open(const PathChar* path) {
  native_.Reset();
  name_ = nullptr;
  length_ = 0;
  failed_ = false;
  ScopedDir dir(::opendir(path));
  if (!dir.Valid()) return false;
  // Reached only with an open stream. After a failed Open, Next returns false while Failed() is
  // false too, which looks like an empty directory, so callers must check Open's own result.
  native_.Reset(new Native{std::move(dir)});
  return true;
}

bool DirectoryListing::Next() {
  name_ = nullptr;
  length_ = 0;
  if (!native_.Valid()) return false;
  for (;;) {
    // A null from readdir means the end or an error, and only errno tells which; a value left by
    // an earlier call would make a normal end look like a failure.
    errno = 0;
    const dirent* entry = ::readdir(native_.Get()->dir.Get());
    if (entry == nullptr) {
      failed_ = errno != 0;
      return false;
    }
    if (IsDotEntry(entry->d_name)) continue;
    // The name stays in the stream's own storage, which the next readdir may overwrite.
    name_ = entry->d_name;
    length_ = std::strlen(entry->d_name);
    type_ = TypeOf(*entry);
    identity_ = entry->d_ino;
    return true;
  }
}

}  // namespace Platform
