// The update manifest: what a publisher's update holds, in one small text
// file that the publisher signs. It lists every staged file with its size
// and SHA-256 digest, every staged folder and link, the names the update
// deletes and the component versions it brings: everything the patch record
// says apart from where the update goes, plus the digests.
//
// The text, UTF-8, one entry a line, LF line ends (a reader also takes CR
// LF), fields separated by one space:
//
//   watchdog-update-manifest 1
//   component <name> <version>
//   delete <name>
//   dir <path>
//   file <path> <size> <sha256>
//   link <path> <target>
//
// The first line names the format and its version. Then components by name,
// delete names, and the staged tree's entries by path, each group in
// ascending byte order. A path is relative to the staging directory, its
// folders separated by "/"; the staged record directory is never listed. A
// size is decimal bytes, a digest 64 lower-case hexadecimal digits, a
// version a decimal 32-bit number, a link's target the text it holds. In
// names, paths and targets every byte that is "%", a space, a control
// character or DEL is written as "%" and two upper-case hexadecimal digits,
// so that each field is one word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/PatchManifest.h"

namespace Verify {

struct ManifestEntry {
  enum class Kind { Directory, File, Link };
  Kind kind = Kind::File;
  // Relative to the staging directory, "/" between its elements (UTF-8).
  std::string path;
  // Files only.
  std::uint64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits
  // Links only: the target's text (UTF-8).
  std::string target;

  bool operator==(const ManifestEntry& other) const;
};

struct UpdateManifest {
  // By component name; one entry a component.
  std::vector<PatchSystem::LocalVersionManifestEntry> components;
  std::set<std::string> deletes;
  // By path; one entry a path.
  std::vector<ManifestEntry> entries;
};

// The text of `manifest`, in the order above whatever order it holds.
std::string FormatManifest(const UpdateManifest& manifest);

// The manifest in `text`. Throws Verify::VerificationError naming `origin`
// and the line that does not read: an unknown format or keyword, a field
// that does not read, a path that is not relative or climbs with "..", a
// component or path given twice.
UpdateManifest ParseManifest(const std::string& text, const std::string& origin);

// A manifest read in place: its text, checked as ParseManifest checks it
// (with the same errors), and where each entry's line starts, by path. An
// update of many files is checked against it entry by entry, so that what
// the check holds beyond the signed text is one number an entry, not a
// parsed entry with its strings. Its components and deletes, few, are held
// parsed.
class ManifestIndex {
 public:
  // Reads `text`, which must outlive the index. Throws as ParseManifest.
  ManifestIndex(std::string_view text, const std::string& origin);

  // By component name.
  const std::vector<PatchSystem::LocalVersionManifestEntry>& Components() const {
    return components_;
  }
  const std::set<std::string>& Deletes() const { return deletes_; }
  std::size_t EntryCount() const { return lines_.size(); }

  // The entry `index` (0 to EntryCount() - 1) in order of path, into
  // `entry`, whose strings keep their storage from one call to the next.
  void ReadEntry(std::size_t index, ManifestEntry* entry) const;

 private:
  std::string_view text_;
  std::vector<PatchSystem::LocalVersionManifestEntry> components_;
  std::set<std::string> deletes_;
  // The offset in the text of each entry's line, by the entry's path.
  std::vector<std::size_t> lines_;
};

// The manifest of the tree staged in `stagedDir` (its record directory left
// out), with `deletes` and `components`. Reads every file once. Throws
// PatchSystem::FileReadError naming the entry that can't be read or is
// neither a file, a folder nor a link.
UpdateManifest ManifestOfTree(const boost::filesystem::path& stagedDir,
                              const std::set<std::string>& deletes,
                              const std::list<PatchSystem::LocalVersionManifestEntry>& components);

// The staged tree below `stagedDir` as the manifest lists it, without any
// file's size or digest, by path (StagedTreeWalk, held whole). Throws
// PatchSystem::FileReadError as ManifestOfTree does.
std::vector<ManifestEntry> ListStagedTree(const boost::filesystem::path& stagedDir);

// `path` (a manifest path) as a path below `stagedDir`.
boost::filesystem::path StagedPath(const boost::filesystem::path& stagedDir,
                                   const std::string& path);

// What reading one staged file found.
struct FileContent {
  bool isFile = false;  // false: a link or something else now stands there
  std::uint64_t size = 0;
  std::string sha256;  // empty when the size differed from the expected one
};

// Reads the file `file` once without following a link. When
// `expectedSize` is given and the file's size differs, or `readContent` is
// false, the content is not read (and `sha256` stays empty). Throws
// PatchSystem::FileReadError when it can't be opened or read.
FileContent ReadFileContent(const boost::filesystem::path& file,
                            const std::uint64_t* expectedSize = nullptr, bool readContent = true);

}  // namespace Verify
