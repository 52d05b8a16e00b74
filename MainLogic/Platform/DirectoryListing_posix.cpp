// Directory listings on POSIX: readdir and the entry type it reports.
#include "DirectoryListing.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

namespace Platform {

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

}  // namespace

void DirectoryListing::Close() {
  if (handle_ != nullptr) {
    const int savedErrno = errno;
    ::closedir(static_cast<DIR*>(handle_));
    errno = savedErrno;
  }
  handle_ = nullptr;
  name_ = nullptr;
}

bool DirectoryListing::Open(const PathChar* path) {
  Close();
  failed_ = false;
  handle_ = ::opendir(path);
  return handle_ != nullptr;
}

bool DirectoryListing::Next() {
  name_ = nullptr;
  if (handle_ == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(handle_));
    if (entry == nullptr) {
      failed_ = errno != 0;
      return false;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    name_ = entry->d_name;
    type_ = TypeOf(*entry);
    return true;
  }
}

const PathChar* DirectoryListing::Name() const { return name_; }

}  // namespace Platform
