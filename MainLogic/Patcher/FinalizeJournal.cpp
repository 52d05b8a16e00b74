#include "MainLogic/Patcher/FinalizeJournal.h"

#include <limits>
#include <utility>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/RecordDirectory.h"
#include "MainLogic/Patcher/StagedIdentities.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/LastError.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace PatchSystem {

namespace {

fs::path TemporaryOf(const fs::path& newFile) {
  fs::path temporary = newFile;
  return temporary.replace_extension(".tmp");
}

bool Present(const fs::path& path) {
  boost::system::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

FinalizeJournal::FinalizeJournal(const fs::path& stagedDir, fs::path destination)
    : stagedDir_(stagedDir),
      destination_(std::move(destination)),
      recordDir_(stagedDir / kPatchRecordDir),
      backupDir_(recordDir_ / kBackupDir),
      resumed_(fs::exists(recordDir_ / kJournalFile)),
      changes_(backupDir_ / kUndoListFile) {}

void FinalizeJournal::Begin() {
  if (resumed_) {
    // The run that began exchanged files only if it listed them first.
    if (Present(backupDir_ / kIdentitiesFile)) {
      identities_ = StagedIdentities::Read(backupDir_ / kIdentitiesFile);
      exchange_ = true;
    }
    return;
  }
  // Without the journal, backups are what a discarded journal left: stale,
  // and never to be taken for work done.
  fs::remove_all(backupDir_);
  if (Platform::CanExchangeEntries(stagedDir_.c_str())) {
    fs::create_directories(backupDir_);
    StagedIdentities::Write(stagedDir_, backupDir_ / kIdentitiesFile);
    exchange_ = true;
  }
  const fs::path journal = recordDir_ / kJournalFile;
  const fs::path temporary = TemporaryOf(journal);
  std::ofstream stream = FileStreams::OpenForWriting(temporary);
  stream << "The destination " << destination_.string()
         << " is being changed; what it held is kept below " << kBackupDir << ".\n";
  FileStreams::CloseAndSync(stream, temporary);
  fs::rename(temporary, journal);
  SyncFolderOf(journal);
}

void FinalizeJournal::Delete(std::size_t index, const fs::path& target) {
  const fs::path backup = backupDir_ / "deleted" / std::to_string(index);
  try {
    if (Present(backup)) {
      LOG_MSG(Debug, MakeFormat("\t%s was deleted by an interrupted run") % target);
      return;
    }
    if (!Present(target)) {
      LOG_MSG(Debug, MakeFormat("\tfile %s not found") % target);
      return;
    }
    fs::create_directories(backup.parent_path());
    TransientRetry::MoveAside(target, backup);
    paths_.push_back(target);
    paths_.push_back(backup);
    Add(Kind::Deleted, paths_.size() - 2);
    LOG_MSG(Debug, MakeFormat("\t%s was deleted") % target);
  } catch (...) {
    THROW_WITH_NESTED(IoError(MakeFormat("Can't delete %s") % target));
  }
}

void FinalizeJournal::MarkerCreated(const fs::path& marker) {
  paths_.push_back(marker);
  Add(Kind::Marker, paths_.size() - 1);
}

void FinalizeJournal::SetStagedTreeAside() {
  std::vector<fs::path> names;
  if (!ListStagedEntries(stagedDir_, &names)) {
    throw fs::filesystem_error("list the staged directory", stagedDir_, LastSystemError());
  }
  if (names.empty()) return;
  const fs::path aside = backupDir_ / "staged";
  fs::create_directories(aside);
  for (const fs::path& name : names) {
    try {
      TransientRetry::Rename(stagedDir_ / name, aside / name);
    } catch (const fs::filesystem_error& e) {
      // The update is whole all the same; only a new stage into this
      // directory could meet what stays.
      LOG_MSG(Warning, MakeFormat("Can't move %s below %s: %s") % (stagedDir_ / name) % aside %
                           LogSystem::ErrorCodeText(e.code()));
      continue;
    }
    paths_.push_back(stagedDir_ / name);
    paths_.push_back(aside / name);
    Add(Kind::StagedAside, paths_.size() - 2);
  }
}

void FinalizeJournal::BeforeRecordWrite(const fs::path& file) {
  RecordBackup backup;
  backup.file = file;
  backup.copy = backupDir_ / "records" / std::to_string(records_.size());
  const fs::path newFile = fs::path(file.native() + fs::path(".new").native());
  backup.newExisted = Present(newFile);
  backup.tmpExisted = Present(TemporaryOf(newFile));
  backup.existed = Present(file);
  if (backup.existed) {
    fs::create_directories(backup.copy.parent_path());
    fs::remove(backup.copy);
    // A second name of the same file keeps it whole, times and mode
    // included, when the new document is renamed over it; a copy serves
    // where the file system has no hard links.
    boost::system::error_code error;
    fs::create_hard_link(file, backup.copy, error);
    if (error) fs::copy_file(file, backup.copy, fs::copy_options::overwrite_existing);
  }
  records_.push_back(backup);
  Add(Kind::Record, records_.size() - 1);
}

std::size_t FinalizeJournal::Folder(const fs::path& from, const fs::path& to) {
  folders_.push_back({from, to, fs::path()});
  if (!identities_.Empty()) {
    folders_.back().relative = PatchSystemTools::RelativePath(from, stagedDir_);
  }
  return folders_.size() - 1;
}

fs::path FinalizeJournal::AsideFolder(std::size_t folder) {
  return backupDir_ / "replaced" /
         PatchSystemTools::RelativePath(folders_[folder].to, destination_);
}

void FinalizeJournal::SetAside(std::size_t folder, const fs::path::string_type& name) {
  Add(Kind::SetAside, folder, name);
}

void FinalizeJournal::Moved(std::size_t folder, const fs::path::string_type& name) {
  Add(Kind::Moved, folder, name);
}

void FinalizeJournal::Exchanged(std::size_t folder, const fs::path::string_type& name) {
  Add(Kind::Exchanged, folder, name);
}

bool FinalizeJournal::ExchangedBefore(std::size_t folder, const fs::path::string_type& name,
                                      std::uint64_t identity) {
  return !identities_.Empty() &&
         identities_.ExchangedOut(folders_[folder].relative / name, identity);
}

void FinalizeJournal::Created(const fs::path& directory) {
  paths_.push_back(directory);
  Add(Kind::Created, paths_.size() - 1);
}

void FinalizeJournal::Add(Kind kind, std::size_t index, const fs::path::string_type& name) {
  LOG_ASSERT(index <= std::numeric_limits<std::uint32_t>::max());
  changes_.Append(static_cast<std::uint8_t>(kind), static_cast<std::uint32_t>(index), name);
}

void FinalizeJournal::Undo(const UndoList::Entry& change) {
  switch (static_cast<Kind>(change.kind)) {
    case Kind::Deleted:
    case Kind::StagedAside:
      TransientRetry::Rename(paths_[change.index + 1], paths_[change.index]);
      break;
    case Kind::Marker:
    case Kind::Created:
      fs::remove(paths_[change.index]);
      break;
    case Kind::SetAside: {
      const fs::path::string_type& name = change.name;
      TransientRetry::Rename(AsideFolder(change.index) / name, folders_[change.index].to / name);
      break;
    }
    case Kind::Moved: {
      const fs::path::string_type& name = change.name;
      TransientRetry::Rename(folders_[change.index].to / name, folders_[change.index].from / name);
      break;
    }
    case Kind::Exchanged: {
      const fs::path staged = folders_[change.index].from / change.name;
      const fs::path installed = folders_[change.index].to / change.name;
      Platform::ClearLastError();
      if (Platform::ExchangePaths(installed.c_str(), staged.c_str()) !=
          Platform::ExchangeResult::Exchanged) {
        throw fs::filesystem_error("exchange", installed, staged, LastSystemError());
      }
      break;
    }
    case Kind::Record: {
      const RecordBackup& backup = records_[change.index];
      const fs::path newFile = fs::path(backup.file.native() + fs::path(".new").native());
      if (backup.existed) {
        TransientRetry::Rename(backup.copy, backup.file);
      } else if (Present(backup.file)) {
        TransientRetry::RemoveAll(backup.file);
      }
      if (!backup.newExisted && Present(newFile)) TransientRetry::RemoveAll(newFile);
      if (!backup.tmpExisted && Present(TemporaryOf(newFile))) {
        TransientRetry::RemoveAll(TemporaryOf(newFile));
      }
      SyncFolderOf(backup.file);
      break;
    }
  }
}

std::string FinalizeJournal::Describe(const UndoList::Entry& change) {
  switch (static_cast<Kind>(change.kind)) {
    case Kind::Deleted:
    case Kind::StagedAside:
      return (MakeFormat("%s is set aside as %s") % paths_[change.index] % paths_[change.index + 1])
          .str();
    case Kind::Marker:
      return (MakeFormat("the marker %s is left") % paths_[change.index]).str();
    case Kind::Created:
      return (MakeFormat("the directory %s was created") % paths_[change.index]).str();
    case Kind::SetAside: {
      const fs::path::string_type& name = change.name;
      return (MakeFormat("%s is set aside as %s") % (folders_[change.index].to / name) %
              (AsideFolder(change.index) / name))
          .str();
    }
    case Kind::Moved: {
      const fs::path::string_type& name = change.name;
      return (MakeFormat("%s was moved to %s") % (folders_[change.index].from / name) %
              (folders_[change.index].to / name))
          .str();
    }
    case Kind::Exchanged:
      return (MakeFormat("%s was replaced; its old content is %s") %
              (folders_[change.index].to / change.name) %
              (folders_[change.index].from / change.name))
          .str();
    case Kind::Record:
      return (MakeFormat("%s was rewritten; its old content is %s") % records_[change.index].file %
              records_[change.index].copy)
          .str();
  }
  return std::string();
}

std::vector<std::string> FinalizeJournal::RollBack(std::string* failure) {
  std::vector<std::string> left;
  std::size_t remaining = changes_.Size();
  try {
    changes_.VisitLastFirst([&](const UndoList::Entry& change) {
      if (left.empty()) {
        try {
          Undo(change);
          --remaining;
          return true;
        } catch (...) {
          *failure = boost::current_exception_diagnostic_information();
        }
      }
      left.push_back(Describe(change));
      return true;
    });
  } catch (...) {
    // The older changes could not be read back to be put back or named.
    if (left.empty()) *failure = boost::current_exception_diagnostic_information();
    const std::size_t unnamed = remaining - left.size();
    left.push_back(
        (MakeFormat("%s earlier changes, which could not be read back") % unnamed).str());
    return left;
  }
  if (left.empty()) changes_.Clear();
  return left;
}

void FinalizeJournal::Discard() {
  // The journal first: without it the backups count for nothing.
  boost::system::error_code error;
  fs::remove(recordDir_ / kJournalFile, error);
  // What a journal that could not be written whole left under its
  // temporary name.
  if (!error) fs::remove(TemporaryOf(recordDir_ / kJournalFile), error);
  if (!error) fs::remove_all(backupDir_, error);
  if (error) {
    LOG_MSG(Warning, MakeFormat("Can't remove the journal of the update in %s: %s") % recordDir_ %
                         LogSystem::ErrorCodeText(error));
  }
}

}  // namespace PatchSystem
