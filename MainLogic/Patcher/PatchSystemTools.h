// The patch system's directory tools and checksums: copying or moving a tree
// onto another with wildcard filters and an optional checksum table,
// deleting a list of names, and the SHA-1 checksum texts of strings,
// symbolic links and files.
//
// Relative path texts and masks use the native separator of the system
// ("\" on Windows, "/" elsewhere).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Platform/DirectoryListing.h"

namespace PatchSystemTools {

// The flags of CopyDir; they combine by addition. Other bits have no effect.
enum CopyDirFlags {
  // Replace destination entries that exist. Without it an existing
  // destination file or link is left as it is (moved files still replace
  // destination files: the rename replaces).
  Overwrite = 2,
  // Move files and links instead of copying them; the source directories
  // stay, emptied.
  Move = 4
};

// The kinds of a checksum table entry.
enum CRCEntryKind { KindFile = 0, KindLink = 1, KindDirectory = 2, KindDirectoryLink = 3 };

// One entry that CopyDir put at the destination.
struct CRCTableEntry {
  // For a file the SHA-1 text of its content, for a directory the SHA-1 text
  // of its relative path text, for a link the link's target text.
  std::string checksum;
  // One of CRCEntryKind.
  int kind = KindFile;
  // Not interpreted here; CopyDir writes 0.
  std::int32_t reserved32 = 0;
  // Not interpreted here; CopyDir writes -1.
  std::int64_t reserved64 = -1;
  // The file size in bytes for a file; 0 otherwise.
  std::int64_t size = 0;
};

// The entries CopyDir created, keyed by their path relative to `baseDir`
// (UTF-8 text, native separators).
struct CRCTable {
  std::map<std::string, CRCTableEntry> entries;
  boost::filesystem::path baseDir;
};

// One wildcard mask of a FileFilter. "*" matches any run of characters
// (separators included), "?" any one character, every other character
// itself, ignoring letter case.
struct FileMask {
  enum Type { Include = 0, Exclude = 1 };

  FileMask(int type, std::string mask);

  // True when the whole of `relativeText` matches the mask. The regular
  // expression is built on the first call and kept as long as `mask` is
  // unchanged; an expression that does not compile throws boost::regex_error.
  // Not safe for concurrent calls on one object.
  bool Matches(const std::string& relativeText) const;

  // Include or Exclude; a mask of any other type never decides.
  int type;
  // The wildcard pattern (UTF-8).
  std::string mask;

 private:
  mutable std::string compiledMask_;
  mutable boost::regex regex_;
};

// Decides by ordered masks which entries take part in a copy.
struct FileFilter {
  // Appends an Exclude mask.
  void AddExcludeMask(const std::string& mask);
  // Appends an Include mask.
  void AddIncludeMask(const std::string& mask);

  // Decides for the entry whose full path has the UTF-8 text `pathText`: its
  // text relative to `baseDir` is tested against the masks in order, and the
  // first matching Include or Exclude mask decides; an entry that no mask
  // decides is included. Each decision is logged at Debug.
  bool IsIncluded(const std::string& pathText) const;

  // Tested in insertion order.
  std::vector<FileMask> masks;
  // Entries are made relative to this directory before matching; when it is
  // empty the full path is matched.
  boost::filesystem::path baseDir;
};

// The regular expression (Perl syntax) for the wildcard `mask`: the
// characters \ ^ . $ | ( ) [ ] * + ? / escaped, then "\?" turned into "."
// and "\*" into ".*", all between "^" and "$". "{" and "}" are not escaped.
std::string MaskToRegex(const std::string& mask);

// True when the texts of `a` and `b` are equal character by character, case
// sensitive, without normalisation, where "/" and the native separator count
// as equal (on Windows "/" equals "\"; on POSIX "\" is an ordinary file name
// character and only "/" separates).
bool SamePathText(const boost::filesystem::path& a, const boost::filesystem::path& b);

// `p` relative to `base`: the elements of `p` below `base`, found by taking
// the last element of `p` off until the rest equals `base` (SamePathText).
// When `base` is not a prefix of `p` the result holds all elements of `p`;
// when `base` is empty the result is `p`.
boost::filesystem::path RelativePath(const boost::filesystem::path& p,
                                     const boost::filesystem::path& base);

// Copies or moves the content of `from` (not `from` itself) into `to`, entry
// by entry in the directory's own order, creating directories as entries are
// put into them and replacing what is in the way. `flags` combines
// CopyDirFlags. `filter` (may be null) excludes files, links and empty
// directories; non-empty directories are always entered. `crcTable` (may be
// null) receives an entry for every copied file, every link put at the
// destination and every empty source directory. Logs its steps at Debug.
// Throws PatchSystem::FileReadError "Invalid path %s" when `from` does not
// exist, PatchSystem::IoError "Can't copy/move %s to %s" or "Can't copy/move
// symlink %s to %s" (cause nested) when a file or link cannot be copied,
// moved, replaced or made writable, PatchSystem::IoError "Can't list %s"
// (FolderEntries) when a directory can't be listed, and the file-system
// library's error when creating or removing a directory fails. What was done
// stays done.
// A link that cannot be created is logged at Debug and is not a failure; its
// source is then kept, also when moving.
void CopyDir(const boost::filesystem::path& from, const boost::filesystem::path& to,
             FileFilter* filter, CRCTable* crcTable, int flags);

// The type of the entry that `listing`, a listing of `folder`, is at: what
// the listing says, or, where it does not say, what the entry's status says
// (a link as a link, else a file or a directory as what it is; Unknown for
// anything else, such as devices and sockets). The walks of a staged tree
// all take an entry's type from here, so that they agree on what they see.
Platform::EntryType EntryTypeOf(const Platform::DirectoryListing& listing,
                                const boost::filesystem::path& folder);

// Deletes, with everything in them, the files and directories `names`
// (UTF-8; a relative name is taken below `dir`) that exist, in the set's
// order. Throws PatchSystem::IoError "Can't delete %s" naming `dir`, with the
// cause nested, at the first failure; the names before it stay deleted. A
// name that DeleteTarget (DeleteNames.h) refuses is such a failure, whose
// cause names it: nothing outside `dir`, nor `dir` itself, is ever removed.
void DeleteFiles(const boost::filesystem::path& dir, const std::set<std::string>& names);

// The SHA-1 text of the bytes of `text`. Throws PatchSystem::PatchSystemError.
std::string CalculateStringSHA1(const std::string& text);

// The checksum text of a symbolic link: the UTF-8 text of its target, as it
// is stored (no digest). Throws PatchSystem::PatchSystemError "Error during
// calculating CRC of symlink" with the cause nested.
std::string CalculateSymlinkSHA1(const boost::filesystem::path& link);

// The SHA-1 text of the content of `file`, read in blocks of `bufferSize`
// KiB. Throws PatchSystem::FileReadError "Can't calculate CRC: failed to open
// file" when it cannot be opened and PatchSystem::PatchSystemError
// "Calculating CRC error" (cause nested) for any other failure, a read error
// included.
std::string CalculateFileSHA1(const boost::filesystem::path& file, int bufferSize);

// Copies `from` to `to` (created or truncated) byte for byte in blocks of
// `bufferSize` KiB and returns the SHA-1 text of the content. Throws
// PatchSystem::FileReadError "Failed to copy file": without a cause when
// `from` cannot be opened (`to` is then not touched), with the cause nested
// for every other failure, including an output that cannot be opened,
// written, flushed or closed; `to` may then hold a partial copy.
std::string CopyFileWithSHA1(const boost::filesystem::path& from, const boost::filesystem::path& to,
                             const int& bufferSize);

}  // namespace PatchSystemTools
