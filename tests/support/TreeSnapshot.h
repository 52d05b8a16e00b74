// What a directory tree holds, read in one pass, for the tests that compare
// a tree before and after an operation. The one walk of a tree in the tests;
// each test shows the result in the form its messages need.
#pragma once

#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "support/Files.h"

namespace TestSupport {

// One entry below the root: `kind` is 'f' a file and `value` its bytes, 'r'
// the same for a read-only file (owner-write bit clear), 'd' a directory,
// 'l' a symbolic link and `value` its target text, 'o' anything else.
struct TreeEntry {
  char kind;
  std::string value;

  bool operator==(const TreeEntry& other) const {
    return kind == other.kind && value == other.value;
  }
  bool operator!=(const TreeEntry& other) const { return !(*this == other); }
};

// Every entry below `root` by its relative path with "/" separators, links
// not followed. `root` must be an existing directory (the walk throws the
// file-system library's error otherwise).
inline std::map<std::string, TreeEntry> SnapshotTree(const boost::filesystem::path& root) {
  namespace fs = boost::filesystem;
  std::map<std::string, TreeEntry> entries;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const fs::path& path = it->path();
    const std::string relative = path.lexically_relative(root).generic_string();
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      entries[relative] = {'l', fs::read_symlink(path).string()};
    } else if (fs::is_directory(status)) {
      entries[relative] = {'d', ""};
    } else if (fs::is_regular_file(status)) {
      const bool readOnly = (status.permissions() & fs::owner_write) == 0;
      entries[relative] = {readOnly ? 'r' : 'f', ReadFile(path)};
    } else {
      entries[relative] = {'o', ""};
    }
  }
  return entries;
}

}  // namespace TestSupport
