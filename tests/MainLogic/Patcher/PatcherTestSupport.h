// Small directory trees described as lists of entries, built on disk and read
// back, for the tests of the directory tools.
#pragma once

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/Files.h"
#include "support/TreeSnapshot.h"

namespace PatcherTest {

namespace fs = boost::filesystem;

// One entry of a tree: 'f' a file with `value` as content, 'r' the same but
// read-only, 'd' a directory, 'l' a symbolic link with `value` as its target
// text. `path` is relative to the tree's root, with "/" separators.
struct Entry {
  char kind;
  std::string path;
  std::string value;
};
using Tree = std::vector<Entry>;

// The whole-file helpers, by the names these tests use.
using TestSupport::ReadFile;
using TestSupport::WriteFile;

inline bool IsReadOnly(const fs::path& path) {
  return (fs::symlink_status(path).permissions() & fs::owner_write) == 0;
}

// Creates `root` and the entries of `tree` below it.
inline void Build(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const Entry& entry : tree) {
    const fs::path path = root / entry.path;
    fs::create_directories(path.parent_path());
    switch (entry.kind) {
      case 'f':
      case 'r':
        WriteFile(path, entry.value);
        if (entry.kind == 'r')
          fs::permissions(path,
                          fs::remove_perms | fs::owner_write | fs::group_write | fs::others_write);
        break;
      case 'd':
        fs::create_directories(path);
        break;
      case 'l':
        fs::create_symlink(entry.value, path);
        break;
      default:
        ADD_FAILURE() << "unknown entry kind " << entry.kind;
    }
  }
}

inline std::string Describe(char kind, const std::string& path, const std::string& value) {
  switch (kind) {
    case 'f':
      return path + " = file \"" + value + "\"";
    case 'r':
      return path + " = read-only file \"" + value + "\"";
    case 'l':
      return path + " -> " + value;
    default:
      return path + "/";
  }
}

inline bool HasLinks(const Tree& tree) {
  for (const Entry& entry : tree) {
    if (entry.kind == 'l') return true;
  }
  return false;
}

// `tree` where symbolic links can be made, else `tree` without its links:
// for cases whose links are a bystander, not the point.
inline Tree LinksWherePossible(const Tree& tree) {
  if (TestSupport::SymlinksAvailable()) return tree;
  Tree without;
  for (const Entry& entry : tree) {
    if (entry.kind != 'l') without.push_back(entry);
  }
  return without;
}

// Whether a table row that needs symbolic links has to be left out here; it
// says so on the output.
inline bool LeaveOutRowWithLinks(const char* row, bool needsLinks) {
  if (!needsLinks || TestSupport::SymlinksAvailable()) return false;
  // Not gtest's "SKIPPED" marker: the other rows ran, the test did not skip.
  std::cout << "[ LEFT OUT ] row \"" << row << "\": " << TestSupport::kNoSymlinks << '\n';
  return true;
}

// The entries of `tree` as Snapshot() reports them: every parent of an
// entry is listed as a directory.
inline std::set<std::string> Expected(const Tree& tree) {
  std::set<std::string> lines;
  for (const Entry& entry : tree) {
    lines.insert(Describe(entry.kind, entry.path, entry.value));
    for (fs::path parent = fs::path(entry.path).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      lines.insert(parent.generic_string() + "/");
    }
  }
  return lines;
}

// What is below `root` (links are not followed) in the lines of Expected(),
// or "(missing)".
inline std::set<std::string> Snapshot(const fs::path& root) {
  if (!fs::exists(fs::symlink_status(root))) return {"(missing)"};
  std::set<std::string> lines;
  for (const auto& [path, entry] : TestSupport::SnapshotTree(root))
    lines.insert(Describe(entry.kind, path, entry.value));
  return lines;
}

inline std::string Join(const std::set<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

// Sets a file attribute with chattr ('i' immutable, 'a' append-only) on a
// file or directory while it exists, and always clears it again, so that
// the test's directory can be removed. Even the superuser can't rename,
// replace or remove such an entry. Available() is false when the file
// system, the user or the system (Windows, Wine) does not allow it.
class FileAttributeFlag {
 public:
  FileAttributeFlag(const fs::path& path, char flag) : path_(path), flag_(flag) {
    available_ = Chattr('+') == 0;
  }
  ~FileAttributeFlag() {
    if (available_ && Chattr('-') != 0)
      ADD_FAILURE() << "cannot clear +" << flag_ << " of " << path_;
  }
  FileAttributeFlag(const FileAttributeFlag&) = delete;
  FileAttributeFlag& operator=(const FileAttributeFlag&) = delete;

  bool Available() const { return available_; }

 private:
  int Chattr(char sign) const {
    return std::system(
        ("chattr " + std::string(1, sign) + flag_ + " '" + path_.string() + "' 2>/dev/null")
            .c_str());
  }

  fs::path path_;
  char flag_;
  bool available_ = false;
};

// Makes a directory immutable with chattr while it exists, so that even the
// superuser cannot create or remove entries in it.
class ImmutableDirectory : public FileAttributeFlag {
 public:
  explicit ImmutableDirectory(const fs::path& dir) : FileAttributeFlag(dir, 'i') {}
};

}  // namespace PatcherTest
