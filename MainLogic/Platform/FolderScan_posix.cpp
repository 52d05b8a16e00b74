// Folder listing on POSIX: readdir and its d_type; a file system that does
// not fill d_type costs one lstat for that entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "FolderScan.h"
#include "ScopedFd.h"

namespace Platform {

namespace {

EntryKind KindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

}  // namespace

bool ScanFolder(const PathChar* directory, FolderVisitor visit, void* context) {
  const ScopedDir folder(::opendir(directory));
  if (!folder.Valid()) return false;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart; it is
    // cleared each round because the visitor or fstatat may have set it.
    errno = 0;
    const dirent* entry = ::readdir(folder.Get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    EntryKind kind;
    switch (entry->d_type) {
      case DT_REG:
        kind = EntryKind::File;
        break;
      case DT_DIR:
        kind = EntryKind::Directory;
        break;
      case DT_LNK:
        kind = EntryKind::Link;
        break;
      case DT_UNKNOWN: {
        struct stat info;
        // Looked up relative to the open folder and without following links, so a link still
        // counts as a link. An entry that can't be queried is passed on as Other and the scan goes
        // on.
        kind = ::fstatat(::dirfd(folder.Get()), name, &info, AT_SYMLINK_NOFOLLOW) == 0
                   ? KindOfMode(info.st_mode)
                   : EntryKind::Other;
        break;
      }
      default:
        kind = EntryKind::Other;
        break;
    }
    // The name lies in readdir's own buffer, which a later readdir may overwrite, so a visitor
    // that keeps it must copy it.
    visit(context, name, std::strlen(name), kind);
  }
  return errno == 0;
}

}  // namespace Platform
