#include "MainLogic/Patcher/FinalizeMove.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/FolderEntries.h"
#include "MainLogic/Patcher/LazyDirectoryHandle.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/DirectoryListing.h"
#include "MainLogic/Platform/LastError.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;
using PatchSystemTools::LazyDirectoryHandle;

namespace PatchSystem {

namespace {

using Name = const fs::path::value_type*;

// Throws the system's error of the rename `from` -> `to` that just failed.
[[noreturn]] void ThrowRenameError(const fs::path& from, const fs::path& to,
                                   const boost::system::error_code& error) {
  BOOST_THROW_EXCEPTION(SystemFailure("rename", from, to, error));
}

// The line that every file, link and empty folder the move takes up has in
// the log, with its path below the staged directory. Its wording is the one
// users' logs have always shown, kept so that they read as before.
void LogEntry(const fs::path& relativeFolder, const fs::path& src) {
  if (!LogSystem::IsLogged(LogSystem::LogLevel::Debug)) return;
  // One line per file of an update: built without a format.
  LogSystem::Log(LogSystem::LogLevel::Debug, "-- file " +
                                                 (relativeFolder / src.filename()).string() +
                                                 " doesn't match by component's filefilter");
}

// Where what stands in the way in one destination folder goes: the
// recorder's aside folder for it, made when the first entry goes there.
class AsideFolder {
 public:
  AsideFolder(MoveRecorder& recorder, std::size_t folder) : recorder_(recorder), folder_(folder) {}

  // Renames whatever is at the entry `name` (full path `dst`) of the folder
  // `from` into the aside folder and tells it; nothing there is no change.
  void Take(LazyDirectoryHandle& from, Name name, const fs::path& dst) {
    if (!ready_) {
      // A folder that a resumed run takes as found may be one that the
      // interrupted run created where a file stood; that file, set aside,
      // then holds the place of the aside folder. Nothing in such a folder
      // was there before, so nothing needs one.
      boost::system::error_code missing;
      if (!fs::exists(fs::symlink_status(dst, missing))) return;
      path_ = recorder_.AsideFolder(folder_);
      fs::create_directories(path_);
      ready_ = true;
    }
    Platform::ClearLastError();
    if (Platform::RenameEntry(from.Get(), name, handle_.Get(), name)) {
      recorder_.SetAside(folder_, name);
      return;
    }
    if (Platform::IsNotFoundError(Platform::ReadLastError())) return;
    const boost::system::error_code error = LastSystemError();
    if (from.Get().IsOpen() && handle_.Get().IsOpen() && !TransientRetry::IsTransient(error)) {
      ThrowRenameError(dst, path_ / name, error);
    }
    boost::system::error_code missing;
    if (!fs::exists(fs::symlink_status(dst, missing))) return;
    TransientRetry::MoveAside(dst, path_ / name);
    recorder_.SetAside(folder_, name);
  }

 private:
  MoveRecorder& recorder_;
  const std::size_t folder_;
  fs::path path_;
  bool ready_ = false;
  LazyDirectoryHandle handle_{path_};
};

// Which entries of a destination folder that existed a staged file may be
// exchanged with: plain files only. Only a file may land in the staged
// tree: a resumed run takes every file it finds there for what it is, a
// staged file or a backup, and walks into folders.
class ExchangeablePlaces {
 public:
  explicit ExchangeablePlaces(const fs::path& folder) : folder_(folder) {}

  // True when the folder holds no folder, link or other entry named `name`
  // that is not a plain file. Lists the folder on the first call; a folder
  // that can't be listed is left to the moves that set aside.
  bool Allow(Name name) {
    if (!exchange_) return false;
    if (!listed_) ListNotFiles();
    return listed_ && notFiles_.count(name) == 0;
  }

  // The system can't exchange entries here: the files are set aside.
  void Stop() { exchange_ = false; }

 private:
  void ListNotFiles() {
    Platform::DirectoryListing listing;
    if (!listing.Open(folder_.c_str())) {
      exchange_ = false;
      return;
    }
    while (listing.Next()) {
      if (PatchSystemTools::EntryTypeOf(listing, folder_) != Platform::EntryType::File) {
        notFiles_.insert(listing.Name());
      }
    }
    if (listing.Failed()) {
      exchange_ = false;
      return;
    }
    listed_ = true;
  }

  const fs::path& folder_;
  bool exchange_ = true;
  bool listed_ = false;
  std::unordered_set<fs::path::string_type> notFiles_;
};

// The destination folder of one staged folder. It is made sure of (existing,
// or created with what stood in its place set aside) only when the first
// entry goes into it, and before that its parent, up to the destination
// itself; so a staged folder that holds nothing to move leaves no trace.
class TargetFolder {
 public:
  TargetFolder(const fs::path& from, const fs::path& to, TargetFolder* parent,
               MoveRecorder& recorder)
      : to_(to),
        parent_(parent),
        recorder_(recorder),
        folder_(recorder.Folder(from, to)),
        aside_(recorder, folder_) {}

  void Prepare() {
    // Checked once per folder: nothing below replaces `to` itself.
    if (ready_) return;
    if (parent_ != nullptr) parent_->Prepare();
    existed_ = fs::is_directory(fs::status(to_));
    if (!existed_) Create();
    ready_ = true;
  }

  // The prepared folder, open for renames into it.
  const Platform::DirectoryHandle& Handle() { return handle_.Get(); }

  MoveRecorder& Recorder() const { return recorder_; }
  std::size_t Folder() const { return folder_; }

  // True when a staged file may be exchanged with the entry `name` of the
  // prepared folder (ExchangeablePlaces); never in a folder the move made.
  bool MayExchange(Name name) {
    return existed_ && recorder_.MayExchange() && exchangeable_.Allow(name);
  }

  // The system can't exchange entries here: the files are set aside.
  void StopExchanging() { exchangeable_.Stop(); }

  // Sets aside whatever is at the entry `name` (full path `dst`) of the
  // prepared folder. Nothing to do in a folder this move created.
  void SetAside(Name name, const fs::path& dst) {
    if (existed_) aside_.Take(handle_, name, dst);
  }

 private:
  // Makes `to`, setting aside what stands in its place.
  void Create() {
    if (parent_ == nullptr) {
      CreateDestination();
      return;
    }
    parent_->SetAside(to_.filename().c_str(), to_);
    fs::create_directory(to_);
    recorder_.Created(to_);
  }

  // Makes the destination itself and its missing parents. Something else
  // in its place is not the user's to lose: the move refuses.
  void CreateDestination() {
    if (fs::exists(fs::symlink_status(to_))) {
      BOOST_THROW_EXCEPTION(IoError(MakeFormat("The destination %s is not a directory") % to_));
    }
    std::vector<fs::path> missing;
    for (fs::path dir = to_; !dir.empty() && !fs::exists(fs::symlink_status(dir));
         dir = dir.parent_path()) {
      missing.push_back(dir);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      fs::create_directory(*it);
      recorder_.Created(*it);
    }
  }

  const fs::path& to_;
  TargetFolder* const parent_;
  MoveRecorder& recorder_;
  const std::size_t folder_;
  bool ready_ = false;
  bool existed_ = false;
  LazyDirectoryHandle handle_{to_};
  AsideFolder aside_;
  ExchangeablePlaces exchangeable_{to_};
};

void MoveFolder(const fs::path& from, const fs::path& to, const fs::path& relative,
                TargetFolder* parent, MoveRecorder& recorder);

// Makes a link like `src` at `dst`, then removes `src`. A link that can't
// be made keeps its source.
void MoveLink(const fs::path& src, const fs::path& dst, TargetFolder& target) {
  try {
    target.Prepare();
    fs::path linkTarget = fs::read_symlink(src);
    LOG_MSG(Debug, MakeFormat("\t copy symlink %s(->%s) to %s") % src % linkTarget.string() % dst);
    target.SetAside(src.filename().c_str(), dst);
    boost::system::error_code error;
    if (fs::is_directory(fs::status(src))) {
      fs::create_directory_symlink(linkTarget.make_preferred(), dst, error);
      if (!error) fs::remove_all(src);
    } else {
      fs::copy_symlink(src, dst, error);
      if (!error) fs::remove(src);
    }
    if (!error) target.Recorder().Moved(target.Folder(), src.filename().native());
    if (error) LOG_MSG(Debug, error.message());
  } catch (...) {
    THROW_WITH_NESTED(IoError(MakeFormat("Can't copy/move symlink %s to %s") % src % dst));
  }
}

// Puts the staged file `name` of `source` (full path `src`) in its place
// `dst` in `target`. A file that replaces a file changes places with it
// where it may: one step, in which nothing is removed and what was replaced
// stays whole in the staged tree. Otherwise what is in the way is set aside
// and the file renamed, by name within the two open folders; only a rename
// that fails for a reason waiting may cure is tried again by full paths.
void PlaceFile(const fs::path& src, const fs::path& dst, LazyDirectoryHandle& source, Name name,
               TargetFolder& target) {
  bool setAside = true;
  if (target.MayExchange(name)) {
    Platform::ClearLastError();
    switch (Platform::ExchangeEntries(source.Get(), name, target.Handle(), name)) {
      case Platform::ExchangeResult::Exchanged:
        target.Recorder().Exchanged(target.Folder(), name);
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
  if (setAside) target.SetAside(name, dst);
  if (!Platform::RenameEntry(source.Get(), name, target.Handle(), name)) {
    const boost::system::error_code error = LastSystemError();
    if (source.Get().IsOpen() && target.Handle().IsOpen() && !TransientRetry::IsTransient(error)) {
      ThrowRenameError(src, dst, error);
    }
    TransientRetry::Rename(src, dst);
  }
  target.Recorder().Moved(target.Folder(), name);
}

void MoveFile(const fs::path& src, const fs::path& dst, LazyDirectoryHandle& source, Name name,
              TargetFolder& target) {
  try {
    target.Prepare();
    if (LogSystem::IsLogged(LogSystem::LogLevel::Debug)) {
      // One line per file of an update: built without a format.
      LogSystem::Log(LogSystem::LogLevel::Debug, "\t move " + LogSystem::QuotedPathText(src) +
                                                     " to " + LogSystem::QuotedPathText(dst));
    }
    PlaceFile(src, dst, source, name, target);
  } catch (...) {
    THROW_WITH_NESTED(IoError(MakeFormat("Can't copy/move %s to %s") % src % dst));
  }
}

// Moves the content of the staged folder `src`; an empty one is made at
// `dst`, unless a folder (not a link to one) stands there.
void MoveSubfolder(const fs::path& src, const fs::path& dst, const fs::path& relative,
                   TargetFolder& target) {
  if (fs::is_empty(src)) {
    const bool folderThere = fs::is_directory(fs::symlink_status(dst));
    LogEntry(relative.parent_path(), src);
    if (!folderThere) {
      target.Prepare();
      // Whatever stands in the way goes aside, a dangling link included.
      target.SetAside(dst.filename().c_str(), dst);
      LOG_MSG(Debug, MakeFormat("\t create dir %s") % dst);
      fs::create_directories(dst);
      target.Recorder().Created(dst);
    }
  }
  MoveFolder(src, dst, relative, &target, target.Recorder());
}

// Moves the entry of `from` that `listing` is at into `target`.
void MoveEntry(const Platform::DirectoryListing& listing, const fs::path& from, const fs::path& to,
               const fs::path& relative, LazyDirectoryHandle& source, TargetFolder& target) {
  const fs::path src = from / listing.Name();
  const fs::path dst = to / src.filename();
  switch (PatchSystemTools::EntryTypeOf(listing, from)) {
    case Platform::EntryType::Link:
      LogEntry(relative, src);
      MoveLink(src, dst, target);
      break;
    case Platform::EntryType::File:
      LogEntry(relative, src);
      if (target.Recorder().ExchangedBefore(target.Folder(), listing.Name(), listing.Identity())) {
        LOG_MSG(Debug, MakeFormat("\t %s was replaced by an interrupted run") % dst);
        break;
      }
      MoveFile(src, dst, source, listing.Name(), target);
      break;
    case Platform::EntryType::Directory:
      MoveSubfolder(src, dst, relative / src.filename(), target);
      break;
    case Platform::EntryType::Unknown:
      // Neither file, folder nor link: not part of an update.
      break;
  }
}

// Moves the content of `from` (the folder `relative` below the staged
// directory, whose destination folder's parent is `parent`; the top has
// none) into `to`.
void MoveFolder(const fs::path& from, const fs::path& to, const fs::path& relative,
                TargetFolder* parent, MoveRecorder& recorder) {
  LOG_MSG(Debug, MakeFormat("CopyDir: from %s to %s") % from % to);
  if (!fs::exists(from)) {
    BOOST_THROW_EXCEPTION(FileReadError(MakeFormat("Invalid path %s") % from));
  }
  TargetFolder target(from, to, parent, recorder);
  // The folder the move lists, open for renames out of it once the first
  // file is moved.
  LazyDirectoryHandle source(from);
  // The listing tells the type of most entries itself, so the common cases
  // cost no status query of the staged tree; the destination is asked
  // about only where the entry's case needs it.
  PatchSystemTools::FolderEntries entries(from);
  while (entries.Next()) {
    const Platform::DirectoryListing& listing = entries.Entry();
    // The record stays with the staged directory, and so do the journal
    // and the backups that the record folder holds while the move runs.
    if (parent == nullptr && IsRecordFolderName(fs::path(listing.Name()))) continue;
    MoveEntry(listing, from, to, relative, source, target);
  }
}

}  // namespace

void MoveStagedTree(const fs::path& stagedDir, const fs::path& destination,
                    MoveRecorder& recorder) {
  MoveFolder(stagedDir, destination, fs::path(), nullptr, recorder);
}

}  // namespace PatchSystem
