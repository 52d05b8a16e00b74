#include "MainLogic/Patcher/PatchSystemTools.h"

#include <unordered_set>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/FileTools.h"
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

// A directory of the copy, opened for renames into or out of it on first
// use; not open when it cannot be opened (the renames then go by full
// paths).
class LazyDirectoryHandle {
 public:
  explicit LazyDirectoryHandle(const fs::path& directory) : directory_(directory) {}

  const Platform::DirectoryHandle& Get() {
    if (!tried_) {
      tried_ = true;
      handle_.Open(directory_.c_str());
    }
    return handle_;
  }

 private:
  const fs::path& directory_;
  Platform::DirectoryHandle handle_;
  bool tried_ = false;
};

// Throws the system's error of the rename `from` -> `to` that just failed.
[[noreturn]] void ThrowRenameError(const fs::path& from, const fs::path& to,
                                   const boost::system::error_code& error) {
  throw fs::filesystem_error("boost::filesystem::rename", from, to, error);
}

// Makes sure that `to` is a directory before the first file or link is put
// into it, and before that its parent, up to the directory the copy started
// in. A file or link in the place of one of them is replaced when entries
// may replace what is in the way (a directory over a file); otherwise it
// stays and the entry fails. With a recorder, what is in the way is set
// aside instead, and every directory made is told.
class TargetDirectory {
 public:
  TargetDirectory(const fs::path& from, const fs::path& to, int flags, TargetDirectory* parent,
                  ChangeRecorder* recorder)
      : to_(to), flags_(flags), parent_(parent), recorder_(recorder) {
    if (recorder_ != nullptr) folder_ = recorder_->Folder(from, to);
  }

  void Prepare() {
    // Checked once per directory: nothing below replaces `to` itself.
    if (ready_) return;
    if (parent_ != nullptr) parent_->Prepare();
    const fs::file_status status = fs::status(to_);
    existed_ = fs::is_directory(status);
    if (!existed_) {
      if (recorder_ != nullptr) {
        CreateRecorded();
      } else if ((flags_ & (Overwrite | Move)) != 0) {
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

  ChangeRecorder* Recorder() const { return recorder_; }
  std::size_t Folder() const { return folder_; }

  // With a recorder: true when a staged file may be exchanged with the
  // entry `name` of the prepared directory, which holds no directory, link
  // or other entry of that name that is not a plain file. Only a file may
  // land in the staged tree: a resumed run takes every file it finds there
  // for what it is, a staged file or a backup, and walks into directories.
  bool MayExchange(const fs::path::value_type* name) {
    if (!existed_ || !exchange_ || !recorder_->MayExchange()) return false;
    if (!notFilesListed_) ListNotFiles();
    return notFilesListed_ && notFiles_.count(name) == 0;
  }

  // The system can't exchange entries here: the files are set aside.
  void StopExchanging() { exchange_ = false; }

  // With a recorder: renames whatever is at the entry `name` (full path
  // `dst`) of the prepared directory into the aside folder and tells it.
  // Nothing to do in a directory this copy created.
  void SetAside(const fs::path::value_type* name, const fs::path& dst) {
    if (!existed_) return;
    if (!asideReady_) {
      // A folder that a resumed run takes as found may be one that the
      // interrupted run created where a file stood; that file, set aside,
      // then holds the place of the aside folder. Nothing in such a folder
      // was there before, so nothing needs one.
      boost::system::error_code missing;
      if (!fs::exists(fs::symlink_status(dst, missing))) return;
      aside_ = recorder_->AsideFolder(folder_);
      fs::create_directories(aside_);
      asideReady_ = true;
    }
    Platform::ClearLastError();
    if (Platform::RenameEntry(Handle(), name, asideHandle_.Get(), name)) {
      recorder_->SetAside(folder_, name);
      return;
    }
    if (Platform::IsNotFoundError(Platform::ReadLastError())) return;
    const boost::system::error_code error = LastSystemError();
    if (Handle().IsOpen() && asideHandle_.Get().IsOpen() && !TransientRetry::IsTransient(error)) {
      ThrowRenameError(dst, aside_ / name, error);
    }
    boost::system::error_code missing;
    if (!fs::exists(fs::symlink_status(dst, missing))) return;
    TransientRetry::MoveAside(dst, aside_ / name);
    recorder_->SetAside(folder_, name);
  }

 private:
  // Makes `to` (and, for the directory the copy started in, its missing
  // parents), setting aside a file or link in its place.
  void CreateRecorded() {
    if (parent_ == nullptr) {
      if (fs::exists(fs::symlink_status(to_))) {
        BOOST_THROW_EXCEPTION(
            PatchSystem::IoError(MakeFormat("The destination %s is not a directory") % to_));
      }
      std::vector<fs::path> missing;
      for (fs::path dir = to_; !dir.empty() && !fs::exists(fs::symlink_status(dir));
           dir = dir.parent_path()) {
        missing.push_back(dir);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::create_directory(*it);
        recorder_->Created(*it);
      }
      return;
    }
    parent_->SetAside(to_.filename().c_str(), to_);
    fs::create_directory(to_);
    recorder_->Created(to_);
  }

  // Notes the entries of the existing `to` that are not plain files. A
  // folder that can't be listed is left to the moves that set aside.
  void ListNotFiles() {
    Platform::DirectoryListing listing;
    if (!listing.Open(to_.c_str())) {
      exchange_ = false;
      return;
    }
    while (listing.Next()) {
      if (EntryTypeOf(listing, to_) != Platform::EntryType::File) notFiles_.insert(listing.Name());
    }
    if (listing.Failed()) {
      exchange_ = false;
      return;
    }
    notFilesListed_ = true;
  }

  const fs::path& to_;
  const int flags_;
  TargetDirectory* const parent_;
  ChangeRecorder* const recorder_;
  std::size_t folder_ = 0;
  bool ready_ = false;
  bool existed_ = false;
  LazyDirectoryHandle handle_{to_};
  fs::path aside_;
  bool asideReady_ = false;
  LazyDirectoryHandle asideHandle_{aside_};
  bool exchange_ = true;
  bool notFilesListed_ = false;
  std::unordered_set<fs::path::string_type> notFiles_;
};

void CopyTree(const fs::path& from, const fs::path& to, FileFilter* filter, CRCTable* crcTable,
              int flags, TargetDirectory* parent, ChangeRecorder* recorder);

void CopyLink(const fs::path& src, const fs::path& dst, const Destination& destination,
              TargetDirectory& target, CRCTable* crcTable, int flags) {
  try {
    target.Prepare();
    fs::path linkTarget = fs::read_symlink(src);
    LOG_MSG(Debug, MakeFormat("\t copy symlink %s(->%s) to %s") % src % linkTarget.string() % dst);
    if ((flags & Overwrite) == 0 && destination.exists) return;
    if (target.Recorder() != nullptr) {
      target.SetAside(src.filename().c_str(), dst);
    } else if (destination.kind == DestinationKind::Directory) {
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
    if ((flags & Move) != 0 && !error && target.Recorder() != nullptr) {
      target.Recorder()->Moved(target.Folder(), src.filename().native());
    }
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
void MoveFile(const fs::path& src, const fs::path& dst, LazyDirectoryHandle& source,
              const fs::path::value_type* name, TargetDirectory& target) {
  if (target.Recorder() != nullptr) {
    // A file that replaces a file changes places with it: one step, in
    // which nothing is removed and what was replaced stays whole in the
    // staged tree.
    bool setAside = true;
    if (target.MayExchange(name)) {
      Platform::ClearLastError();
      switch (Platform::ExchangeEntries(source.Get(), name, target.Handle(), name)) {
        case Platform::ExchangeResult::Exchanged:
          target.Recorder()->Exchanged(target.Folder(), name);
          return;
        case Platform::ExchangeResult::Failed:
          if (source.Get().IsOpen() && target.Handle().IsOpen()) {
            ThrowRenameError(src, dst, LastSystemError());
          }
          break;
        case Platform::ExchangeResult::Unsupported:
          target.StopExchanging();
          break;
        case Platform::ExchangeResult::Missing:
          // A new file: nothing to set aside.
          setAside = false;
          break;
      }
    }
    // Nothing is in the way: it was set aside.
    if (setAside) target.SetAside(name, dst);
    if (!Platform::RenameEntry(source.Get(), name, target.Handle(), name)) {
      const boost::system::error_code error = LastSystemError();
      if (source.Get().IsOpen() && target.Handle().IsOpen() &&
          !TransientRetry::IsTransient(error)) {
        ThrowRenameError(src, dst, error);
      }
      TransientRetry::Rename(src, dst);
    }
    target.Recorder()->Moved(target.Folder(), name);
    return;
  }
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
      if (target.Recorder() != nullptr) {
        target.SetAside(dst.filename().c_str(), dst);
      } else if (destination.present) {
        fs::remove(dst);
      }
      LOG_MSG(Debug, MakeFormat("\t create dir %s") % dst);
      fs::create_directories(dst);
      if (target.Recorder() != nullptr) target.Recorder()->Created(dst);
    }
    if (crcTable != nullptr) RecordByKind(*crcTable, dst, KindDirectory);
  }
  CopyTree(src, dst, filter, crcTable, flags, &target, target.Recorder());
}

void CopyTree(const fs::path& from, const fs::path& to, FileFilter* filter, CRCTable* crcTable,
              int flags, TargetDirectory* parent, ChangeRecorder* recorder) {
  LOG_MSG(Debug, MakeFormat("CopyDir: from %s to %s") % from % to);
  if (!fs::exists(from)) {
    BOOST_THROW_EXCEPTION(PatchSystem::FileReadError(MakeFormat("Invalid path %s") % from));
  }
  TargetDirectory target(from, to, flags, parent, recorder);
  // The directory the copy lists, open for renames out of it once the
  // first file is moved.
  LazyDirectoryHandle source(from);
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
    switch (EntryTypeOf(listing, from)) {
      case Platform::EntryType::Link:
        if (filter != nullptr && !filter->IsIncluded(src.string())) continue;
        CopyLink(src, dst, ClassifyDestination(dst), target, crcTable, flags);
        break;
      case Platform::EntryType::File:
        if (filter != nullptr && !filter->IsIncluded(src.string())) continue;
        if (recorder != nullptr &&
            recorder->ExchangedBefore(target.Folder(), listing.Name(), listing.Identity())) {
          LOG_MSG(Debug, MakeFormat("\t %s was replaced by an interrupted run") % dst);
          continue;
        }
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
             int flags, ChangeRecorder* recorder) {
  CopyTree(from, to, filter, crcTable, flags, nullptr, (flags & Move) != 0 ? recorder : nullptr);
}

}  // namespace PatchSystemTools
