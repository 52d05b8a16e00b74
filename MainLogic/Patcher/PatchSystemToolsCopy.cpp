#include "MainLogic/Patcher/PatchSystemTools.h"

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/FileTools.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/FolderEntries.h"
#include "MainLogic/Patcher/LazyDirectoryHandle.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/DirectoryListing.h"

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

  // The prepared directory, open for renames into it.
  const Platform::DirectoryHandle& Handle() { return handle_.Get(); }

 private:
  const fs::path& to_;
  const int flags_;
  TargetDirectory* const parent_;
  bool ready_ = false;
  LazyDirectoryHandle handle_{to_};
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
// directories: it replaces files and links by itself, so only a rename that
// fails asks what is in the way and tries again by the full paths.
void MoveFile(const fs::path& src, const fs::path& dst, LazyDirectoryHandle& source,
              const fs::path::value_type* name, TargetDirectory& target) {
  if (Platform::RenameEntry(source.Get(), name, target.Handle(), name)) return;
  RemoveInTheWayOfFile(dst, ClassifyDestination(dst).kind);
  TransientRetry::Rename(src, dst);
}

void CopyFile(const fs::path& src, const fs::path& dst, LazyDirectoryHandle& source,
              const fs::path::value_type* name, TargetDirectory& target, CRCTable* crcTable,
              int flags) {
  try {
    target.Prepare();
    if ((flags & Move) != 0) {
      if (LogSystem::IsLogged(LogSystem::LogLevel::Debug)) {
        // One line per moved file: built without a format.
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
  // The directory the copy lists, open for renames out of it once the
  // first file is moved.
  LazyDirectoryHandle source(from);
  // The listing tells the type of most entries itself, so the common cases
  // cost no status query of the source; the destination is asked about only
  // where the entry's case needs it.
  FolderEntries entries(from);
  while (entries.Next()) {
    const Platform::DirectoryListing& listing = entries.Entry();
    const fs::path src = from / listing.Name();
    const fs::path dst = to / src.filename();
    switch (EntryTypeOf(listing, from)) {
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
}

}  // namespace

Platform::EntryType EntryTypeOf(const Platform::DirectoryListing& listing, const fs::path& folder) {
  const Platform::EntryType type = listing.Type();
  if (type != Platform::EntryType::Unknown) return type;
  const fs::path entry = folder / listing.Name();
  if (fs::is_symlink(fs::symlink_status(entry))) return Platform::EntryType::Link;
  const fs::file_status status = fs::status(entry);
  if (fs::is_regular_file(status)) return Platform::EntryType::File;
  if (fs::is_directory(status)) return Platform::EntryType::Directory;
  return Platform::EntryType::Unknown;
}

void CopyDir(const fs::path& from, const fs::path& to, FileFilter* filter, CRCTable* crcTable,
             int flags) {
  CopyTree(from, to, filter, crcTable, flags, nullptr);
}

}  // namespace PatchSystemTools
