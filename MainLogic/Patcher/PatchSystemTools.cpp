#include "MainLogic/Patcher/PatchSystemTools.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <fstream>
#include <ios>
#include <memory>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/WaitForFinished.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/FileTools.h"
#include "MainLogic/Misc/Sha1.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/DirectoryListing.h"
#include "MainLogic/Platform/LastError.h"

namespace fs = boost::filesystem;

using LogSystem::MakeFormat;

namespace PatchSystemTools {

namespace {

// The buffer size of the copies and checksums of CopyDir, in KiB.
constexpr int kCopyBufferKiB = 2048;

// What is at a destination path before an entry is put there.
enum class DestinationKind { Other, Directory, Link, DirectoryLink };

struct Destination {
  DestinationKind kind;
  // Something exists at the path when its links are followed.
  bool exists;
  // Anything is at the path, also a link whose target is missing.
  bool present;
};

Destination ClassifyDestination(const fs::path& dst) {
  const fs::file_status linkStatus = fs::symlink_status(dst);
  const bool isLink = fs::is_symlink(linkStatus);
  // For anything but a link lstat already tells what stat would.
  const fs::file_status status = isLink ? fs::status(dst) : linkStatus;
  Destination destination;
  destination.kind = fs::is_directory(status) ? DestinationKind::Directory : DestinationKind::Other;
  if (isLink) {
    destination.kind = destination.kind == DestinationKind::Directory
                           ? DestinationKind::DirectoryLink
                           : DestinationKind::Link;
  }
  destination.exists = fs::exists(status);
  destination.present = isLink || fs::exists(linkStatus);
  return destination;
}

// Removes a directory (with its content) or a link that stands where a file
// goes; a file is left to the rename or copy, a link to a directory stays.
void RemoveInTheWayOfFile(const fs::path& dst, DestinationKind kind) {
  if (kind == DestinationKind::Directory) {
    fs::remove_all(dst);
  } else if (kind == DestinationKind::Link) {
    fs::remove(dst);
  }
}

bool IsSeparator(fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; }

void Feed(Sha1& sha1, const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned int chunk = static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX));
    sha1.ProcessBytes(data, chunk);
    data += chunk;
    size -= chunk;
  }
}

std::size_t BufferBytes(int bufferSizeKiB) {
  // A buffer of no bytes would read nothing, forever.
  return static_cast<std::size_t>(std::max(bufferSizeKiB, 1)) * 1024;
}

// Throws the cause of a failed stream operation on `file`, with the system
// error that the operation left behind.
[[noreturn]] void ThrowStreamFailure(const char* action, const fs::path& file) {
  const boost::system::error_code error = LastSystemError();
  BOOST_THROW_EXCEPTION(PatchSystem::IoError(MakeFormat("%s %s: %s") % action % file %
                                             LogSystem::ErrorCodeText(error)));
}

std::string TableKey(const CRCTable& table, const fs::path& dst) {
  return (RelativePath(dst.parent_path(), table.baseDir) / dst.filename()).string();
}

// Records `dst` with `kind`, its checksum computed from what is at `dst`.
void RecordByKind(CRCTable& table, const fs::path& dst, int kind) {
  const std::string key = TableKey(table, dst);
  CRCTableEntry entry;
  entry.kind = kind;
  entry.reserved32 = 0;
  entry.reserved64 = -1;
  entry.size = 0;
  switch (kind) {
    case KindDirectory:
      entry.checksum = CalculateStringSHA1(key);
      break;
    case KindLink:
    case KindDirectoryLink:
      entry.checksum = CalculateSymlinkSHA1(dst);
      break;
    default:
      entry.checksum = CalculateFileSHA1(dst, kCopyBufferKiB);
      entry.size = static_cast<std::int64_t>(fs::file_size(dst));
      break;
  }
  table.entries[key] = entry;
}

void RecordCopiedFile(CRCTable& table, const fs::path& dst, const std::string& checksum) {
  CRCTableEntry entry;
  entry.checksum = checksum;
  entry.kind = KindFile;
  entry.reserved32 = 0;
  entry.reserved64 = -1;
  entry.size = static_cast<std::int64_t>(fs::file_size(dst));
  table.entries[TableKey(table, dst)] = entry;
}

// Makes sure that `to` is a directory before the first file or link is put
// into it, and before that its parent, up to the directory the copy started
// in. A file or link in the place of one of them is replaced when entries
// may replace what is in the way (a directory over a file); otherwise it
// stays and the entry fails.
class TargetDirectory {
 public:
  TargetDirectory(const fs::path& to, int flags, TargetDirectory* parent)
      : to_(to), flags_(flags), parent_(parent) {}

  void Prepare() {
    // Checked once per directory: nothing below replaces `to` itself.
    if (ready_) return;
    if (parent_ != nullptr) parent_->Prepare();
    const fs::file_status status = fs::status(to_);
    if (!fs::is_directory(status)) {
      if ((flags_ & (Overwrite | Move)) != 0) {
        fs::remove(to_);
        fs::create_directories(to_);
      } else if (!fs::exists(status)) {
        fs::create_directories(to_);
      }
    }
    ready_ = true;
  }

  // The prepared directory, open for renames into it; not open when it
  // cannot be opened (the renames then go by full paths).
  const Platform::DirectoryHandle& Handle() {
    if (!handleTried_) {
      handleTried_ = true;
      handle_.Open(to_.c_str());
    }
    return handle_;
  }

 private:
  const fs::path& to_;
  const int flags_;
  TargetDirectory* const parent_;
  bool ready_ = false;
  Platform::DirectoryHandle handle_;
  bool handleTried_ = false;
};

// The directory a copy lists, open for renames out of it once the first
// file is moved.
class SourceDirectory {
 public:
  explicit SourceDirectory(const fs::path& from) : from_(from) {}

  const Platform::DirectoryHandle& Handle() {
    if (!handleTried_) {
      handleTried_ = true;
      handle_.Open(from_.c_str());
    }
    return handle_;
  }

 private:
  const fs::path& from_;
  Platform::DirectoryHandle handle_;
  bool handleTried_ = false;
};

void CopyTree(const fs::path& from, const fs::path& to, FileFilter* filter, CRCTable* crcTable,
              int flags, TargetDirectory* parent);

void CopyLink(const fs::path& src, const fs::path& dst, const Destination& destination,
              TargetDirectory& target, CRCTable* crcTable, int flags) {
  try {
    target.Prepare();
    fs::path linkTarget = fs::read_symlink(src);
    LOG_MSG(Debug, MakeFormat("\t copy symlink %s(->%s) to %s") % src % linkTarget.string() % dst);
    if ((flags & Overwrite) == 0 && destination.exists) return;
    if (destination.kind == DestinationKind::Directory) {
      fs::remove_all(dst);
    } else {
      fs::remove(dst);
    }
    boost::system::error_code error;
    int kind;
    if (fs::is_directory(fs::status(src))) {
      fs::create_directory_symlink(linkTarget.make_preferred(), dst, error);
      // A link that could not be created must not be lost with its source.
      if ((flags & Move) != 0 && !error) fs::remove_all(src);
      kind = KindDirectoryLink;
    } else {
      fs::copy_symlink(src, dst, error);
      if ((flags & Move) != 0 && !error) fs::remove(src);
      kind = KindLink;
    }
    if (crcTable != nullptr) RecordByKind(*crcTable, dst, kind);
    if (error) LOG_MSG(Debug, error.message());
  } catch (...) {
    THROW_WITH_NESTED(
        PatchSystem::IoError(MakeFormat("Can't copy/move symlink %s to %s") % src % dst));
  }
}

// Moves the file `src` (the entry `name` of `source`) to `dst` (the same
// name in `target`), replacing a file or link there, or a directory with all
// its content. The rename is tried first, by name within the two open
// directories: it replaces files and links by itself, and a large update is
// mostly new or replaced files, so only a rename that fails asks what is in
// the way and tries again by the full paths.
void MoveFile(const fs::path& src, const fs::path& dst, SourceDirectory& source,
              const fs::path::value_type* name, TargetDirectory& target) {
  if (Platform::RenameEntry(source.Handle(), name, target.Handle(), name)) return;
  RemoveInTheWayOfFile(dst, ClassifyDestination(dst).kind);
  TransientRetry::Rename(src, dst);
}

void CopyFile(const fs::path& src, const fs::path& dst, SourceDirectory& source,
              const fs::path::value_type* name, TargetDirectory& target, CRCTable* crcTable,
              int flags) {
  try {
    target.Prepare();
    if ((flags & Move) != 0) {
      if (LogSystem::IsLogged(LogSystem::LogLevel::Debug)) {
        // One line per file of an update: built without a format.
        LogSystem::Log(LogSystem::LogLevel::Debug, "\t move " + LogSystem::QuotedPathText(src) +
                                                       " to " + LogSystem::QuotedPathText(dst));
      }
      MoveFile(src, dst, source, name, target);
      return;
    }
    LOG_MSG(Debug, MakeFormat("\t copy %s to %s") % src % dst);
    const Destination destination = ClassifyDestination(dst);
    if ((flags & Overwrite) == 0 && destination.exists) return;
    RemoveInTheWayOfFile(dst, destination.kind);
    if (crcTable != nullptr) {
      const std::string checksum = CopyFileWithSHA1(src, dst, kCopyBufferKiB);
      RecordCopiedFile(*crcTable, dst, checksum);
    } else {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    }
    FileTools::RemoveReadOnlyAttribute(dst);
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::IoError(MakeFormat("Can't copy/move %s to %s") % src % dst));
  }
}

void CopySubdirectory(const fs::path& src, const fs::path& dst, FileFilter* filter,
                      CRCTable* crcTable, int flags, TargetDirectory& target) {
  if (fs::is_empty(src)) {
    const Destination destination = ClassifyDestination(dst);
    const bool included = filter == nullptr || filter->IsIncluded(src.string());
    if (included && destination.kind != DestinationKind::Directory) {
      target.Prepare();
      // Whatever stands in the way goes, a dangling link included.
      if (destination.present) fs::remove(dst);
      LOG_MSG(Debug, MakeFormat("\t create dir %s") % dst);
      fs::create_directories(dst);
    }
    if (crcTable != nullptr) RecordByKind(*crcTable, dst, KindDirectory);
  }
  CopyTree(src, dst, filter, crcTable, flags, &target);
}

void CopyTree(const fs::path& from, const fs::path& to, FileFilter* filter, CRCTable* crcTable,
              int flags, TargetDirectory* parent) {
  LOG_MSG(Debug, MakeFormat("CopyDir: from %s to %s") % from % to);
  if (!fs::exists(from)) {
    BOOST_THROW_EXCEPTION(PatchSystem::FileReadError(MakeFormat("Invalid path %s") % from));
  }
  TargetDirectory target(to, flags, parent);
  SourceDirectory source(from);
  // The listing tells the type of most entries itself, so the common cases
  // cost no status query of the source; the destination is asked about only
  // where the entry's case needs it.
  Platform::DirectoryListing listing;
  if (!listing.Open(from.c_str())) {
    throw fs::filesystem_error("boost::filesystem::directory_iterator::construct", from,
                               LastSystemError());
  }
  while (listing.Next()) {
    const fs::path src = from / listing.Name();
    const fs::path dst = to / src.filename();
    Platform::EntryType type = listing.Type();
    if (type == Platform::EntryType::Unknown) {
      if (fs::is_symlink(fs::symlink_status(src))) {
        type = Platform::EntryType::Link;
      } else {
        const fs::file_status status = fs::status(src);
        if (fs::is_regular_file(status)) type = Platform::EntryType::File;
        if (fs::is_directory(status)) type = Platform::EntryType::Directory;
      }
    }
    switch (type) {
      case Platform::EntryType::Link:
        if (filter != nullptr && !filter->IsIncluded(src.string())) continue;
        CopyLink(src, dst, ClassifyDestination(dst), target, crcTable, flags);
        break;
      case Platform::EntryType::File:
        if (filter != nullptr && !filter->IsIncluded(src.string())) continue;
        CopyFile(src, dst, source, listing.Name(), target, crcTable, flags);
        break;
      case Platform::EntryType::Directory:
        CopySubdirectory(src, dst, filter, crcTable, flags, target);
        break;
      case Platform::EntryType::Unknown:
        // Neither file, directory nor link: not part of a copy.
        break;
    }
  }
  if (listing.Failed()) {
    throw fs::filesystem_error("boost::filesystem::directory_iterator::operator++", from,
                               LastSystemError());
  }
}

// The text of `p` relative to `base` as the filter matches it: RelativePath
// of the parent joined with the file name. The entries of a copy are `base`,
// a separator and a clean relative path, which is then the answer itself;
// every other shape takes the long way.
std::string RelativeText(const fs::path& p, const fs::path& base) {
  const fs::path::string_type& text = p.native();
  const fs::path::string_type& prefix = base.native();
  if (!prefix.empty() && !IsSeparator(prefix.back()) && text.size() > prefix.size() + 1 &&
      IsSeparator(text[prefix.size()]) &&
      SamePathText(fs::path(text.substr(0, prefix.size())), base)) {
    const fs::path::string_type rest = text.substr(prefix.size() + 1);
    bool clean = !IsSeparator(rest.back());
    for (std::size_t i = 0; clean && i < rest.size(); ++i) {
      // Only the separator that the path append operator puts between
      // elements, never two in a row, never a "." or ".." element.
      if (rest[i] == '/' && rest[i] != fs::path::preferred_separator) clean = false;
      if (IsSeparator(rest[i]) && (i == 0 || IsSeparator(rest[i - 1]))) clean = false;
      if (rest[i] == '.' && (i == 0 || IsSeparator(rest[i - 1]))) {
        const bool dotElement =
            i + 1 == rest.size() || IsSeparator(rest[i + 1]) ||
            (rest[i + 1] == '.' && (i + 2 == rest.size() || IsSeparator(rest[i + 2])));
        if (dotElement) clean = false;
      }
    }
    if (clean) return fs::path(rest).string();
  }
  return (RelativePath(p.parent_path(), base) / p.filename()).string();
}

}  // namespace

FileMask::FileMask(int type, const std::string& mask) : type(type), mask(mask) {}

bool FileMask::Matches(const std::string& relativeText) const {
  // Built once per mask text instead of once per entry: large trees test
  // every entry against every mask.
  if (regex_.empty() || compiledMask_ != mask) {
    regex_.assign(MaskToRegex(mask), boost::regex::perl | boost::regex::icase);
    compiledMask_ = mask;
  }
  return boost::regex_match(relativeText, regex_);
}

void FileFilter::AddExcludeMask(const std::string& mask) {
  masks.emplace_back(FileMask::Exclude, mask);
}

void FileFilter::AddIncludeMask(const std::string& mask) {
  masks.emplace_back(FileMask::Include, mask);
}

bool FileFilter::IsIncluded(const std::string& pathText) const {
  const fs::path p(pathText);
  const std::string relative = RelativeText(p, baseDir);
  for (const FileMask& mask : masks) {
    if (!mask.Matches(relative)) continue;
    if (mask.type == FileMask::Include) {
      LOG_MSG(Debug, MakeFormat("-- file %s included by mask %s") % relative % mask.mask);
      return true;
    }
    if (mask.type == FileMask::Exclude) {
      LOG_MSG(Debug, MakeFormat("-- file %s excluded by mask %s") % relative % mask.mask);
      return false;
    }
  }
  if (LogSystem::IsLogged(LogSystem::LogLevel::Debug)) {
    // One line per file of an update: built without a format.
    LogSystem::Log(LogSystem::LogLevel::Debug,
                   "-- file " + relative + " doesn't match by component's filefilter");
  }
  return true;
}

std::string MaskToRegex(const std::string& mask) {
  std::string regex = mask;
  // The backslash goes first, so that the backslashes added for the other
  // characters are not doubled.
  for (const char* special : {"\\", "^", ".", "$", "|", "(", ")", "[", "]", "*", "+", "?", "/"}) {
    boost::algorithm::replace_all(regex, special, std::string("\\") + special);
  }
  boost::algorithm::replace_all(regex, "\\?", ".");
  boost::algorithm::replace_all(regex, "\\*", ".*");
  return "^" + regex + "$";
}

bool SamePathText(const fs::path& a, const fs::path& b) {
  const fs::path::string_type& x = a.native();
  const fs::path::string_type& y = b.native();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i] && !(IsSeparator(x[i]) && IsSeparator(y[i]))) return false;
  }
  return true;
}

fs::path RelativePath(const fs::path& p, const fs::path& base) {
  if (base.empty()) return p;
  fs::path result;
  fs::path current = p;
  while (!current.empty() && !SamePathText(current, base)) {
    result = current.filename() / result;
    fs::path parent = current.parent_path();
    // Every parent is shorter than its child; anything else would loop.
    if (parent.native().size() >= current.native().size()) break;
    current.swap(parent);
  }
  return result;
}

void CopyDir(const fs::path& from, const fs::path& to, FileFilter* filter, CRCTable* crcTable,
             int flags) {
  CopyTree(from, to, filter, crcTable, flags, nullptr);
}

void DeleteFiles(const fs::path& dir, const std::set<std::string>& names) {
  LOG_MSG(Debug, "Delete files:");
  try {
    for (const std::string& name : names) {
      fs::path file(name);
      if (!file.is_absolute()) {
        // A name that stands for the directory itself or one above it would
        // take the whole installation with it.
        const fs::path normal = file.lexically_normal();
        bool outside = true;
        for (const fs::path& element : normal) {
          if (element != "." && element != "..") outside = false;
        }
        if (outside) {
          BOOST_THROW_EXCEPTION(PatchSystem::IoError(
              MakeFormat("The name \"%s\" denotes the directory or one above it") % name));
        }
        // Nor may it climb out of the directory ("../x", "d/../../x") or
        // bring a root of its own.
        if (file.has_root_path() || (!normal.empty() && *normal.begin() == "..")) {
          BOOST_THROW_EXCEPTION(PatchSystem::IoError(
              MakeFormat("The name \"%s\" lies outside the directory") % name));
        }
        file = dir / file;
      }
      if (fs::exists(file)) {
        TransientRetry::RemoveAll(file);
        LOG_MSG(Debug, MakeFormat("\t%s was deleted") % file);
      } else {
        LOG_MSG(Debug, MakeFormat("\tfile %s not found") % file);
      }
    }
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::IoError(MakeFormat("Can't delete %s") % dir));
  }
  LOG_MSG(Debug, "Delete files done.");
}

std::string CalculateStringSHA1(const std::string& text) {
  try {
    Sha1 sha1;
    Feed(sha1, text.data(), text.size());
    return sha1.GetResult();
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::PatchSystemError("Error during Calculating CRC from string"));
  }
}

std::string CalculateSymlinkSHA1(const fs::path& link) {
  try {
    return fs::read_symlink(link).string();
  } catch (const PatchSystem::FileReadError&) {
    throw;
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::PatchSystemError("Error during calculating CRC of symlink"));
  }
}

std::string CalculateFileSHA1(const fs::path& file, int bufferSize) {
  const std::size_t buffer_size = BufferBytes(bufferSize);
  try {
    std::ifstream ifs = FileStreams::OpenForReading(file, std::ios::binary);
    LOG_ASSERT(ifs.rdbuf()->pubsetbuf(0, buffer_size));
    if (ifs.fail()) {
      BOOST_THROW_EXCEPTION(PatchSystem::FileReadError("Can't calculate CRC: failed to open file"));
    }
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    Sha1 sha1;
    do {
      Platform::ClearLastError();
      ifs.read(buffer.get(), static_cast<std::streamsize>(buffer_size));
      Feed(sha1, buffer.get(), static_cast<std::size_t>(ifs.gcount()));
    } while (ifs);
    // The last read stops at the end of the file; anything else is a read
    // error, and a checksum of part of the file must not pass for the whole.
    if (ifs.bad() || !ifs.eof()) ThrowStreamFailure("Can't read", file);
    return sha1.GetResult();
  } catch (const PatchSystem::FileReadError&) {
    throw;
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::PatchSystemError("Calculating CRC error"));
  }
}

std::string CopyFileWithSHA1(const fs::path& from, const fs::path& to, const int& bufferSize) {
  const std::size_t buffer_size = BufferBytes(bufferSize);
  try {
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    std::ifstream ifs = FileStreams::OpenForReading(from, std::ios::binary);
    LOG_ASSERT(ifs.rdbuf()->pubsetbuf(0, buffer_size));
    if (ifs.fail()) BOOST_THROW_EXCEPTION(PatchSystem::FileReadError("Failed to copy file"));

    // Each output step is checked: an output that cannot be opened or
    // written (a full disk included) must not pass for a copy.
    Platform::ClearLastError();
    std::ofstream ofs = FileStreams::OpenForWriting(to, std::ios::binary | std::ios::trunc);
    LOG_ASSERT(ofs.rdbuf()->pubsetbuf(0, buffer_size));
    if (ofs.fail()) ThrowStreamFailure("Can't open for writing", to);

    Sha1 sha1;
    do {
      Platform::ClearLastError();
      ifs.read(buffer.get(), static_cast<std::streamsize>(buffer_size));
      const std::streamsize count = ifs.gcount();
      Feed(sha1, buffer.get(), static_cast<std::size_t>(count));
      if (count > 0) {
        Platform::ClearLastError();
        ofs.write(buffer.get(), count);
        if (ofs.fail()) ThrowStreamFailure("Can't write", to);
      }
    } while (ifs);
    if (ifs.bad() || !ifs.eof()) ThrowStreamFailure("Can't read", from);
    ifs.close();

    Platform::ClearLastError();
    ofs.flush();
    if (ofs.fail()) ThrowStreamFailure("Can't write", to);
    Platform::ClearLastError();
    ofs.close();
    if (ofs.fail()) ThrowStreamFailure("Can't close", to);
    return sha1.GetResult();
  } catch (const PatchSystem::FileReadError&) {
    throw;
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::FileReadError("Failed to copy file"));
  }
}

}  // namespace PatchSystemTools
