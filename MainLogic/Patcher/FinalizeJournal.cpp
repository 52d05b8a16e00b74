#include "MainLogic/Patcher/FinalizeJournal.h"

#include <limits>
#include <utility>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/FileTools.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/SyncedFile.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/RecordDirectory.h"
#include "MainLogic/Patcher/StagedIdentities.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/FileAttributes.h"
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

// Renames `from` back to `to`, unless something stands at `to`: that is
// what a later change put there and could not take away again, and a
// rename would destroy it (a file) or merge into it (an empty folder).
void PutBack(const fs::path& from, const fs::path& to) {
  if (Present(to)) {
    throw fs::filesystem_error(
        "put back", from, to,
        boost::system::errc::make_error_code(boost::system::errc::file_exists));
  }
  TransientRetry::Rename(from, to);
}

// Why a change could not be put back, in one line.
std::string CauseOfCurrentException() {
  try {
    throw;
  } catch (const fs::filesystem_error& e) {
    if (e.code() == boost::system::errc::file_exists && !e.path2().empty()) {
      return (MakeFormat("%s stands in its place") % e.path2()).str();
    }
    return (MakeFormat("%s %s") % LogSystem::ErrorCodeText(e.code()) % e.path1()).str();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error of unknown kind";
  }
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
  backup.readOnly = false;
  backup.replaced = false;
  records_.push_back(backup);
  Add(Kind::Record, records_.size() - 1);
  // Where read-only is an attribute rather than a permission, it stops the
  // rename over the file; the new content is written whatever it says.
  if (backup.existed && !Platform::kFilesHavePermissionBits) {
    const std::uint32_t attributes = Platform::GetAttributes(file.c_str());
    if (attributes != Platform::kInvalidAttributes &&
        (attributes & Platform::kAttributeReadOnly) != 0) {
      FileTools::RemoveReadOnlyAttribute(file);
      records_.back().readOnly = true;
    }
  }
}

void FinalizeJournal::AfterRecordWrite() {
  LOG_ASSERT(!records_.empty());
  records_.back().replaced = true;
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
      PutBack(paths_[change.index + 1], paths_[change.index]);
      break;
    case Kind::Marker:
    case Kind::Created:
      fs::remove(paths_[change.index]);
      break;
    case Kind::SetAside: {
      const fs::path::string_type& name = change.name;
      PutBack(AsideFolder(change.index) / name, folders_[change.index].to / name);
      break;
    }
    case Kind::Moved: {
      const fs::path::string_type& name = change.name;
      PutBack(folders_[change.index].to / name, folders_[change.index].from / name);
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
      if (backup.replaced && backup.existed) {
        // Over the new content, which a later run writes again.
        TransientRetry::Rename(backup.copy, backup.file);
      } else if (backup.replaced && Present(backup.file)) {
        TransientRetry::RemoveAll(backup.file);
      }
      if (backup.readOnly) {
        const std::uint32_t attributes = Platform::GetAttributes(backup.file.c_str());
        if (attributes == Platform::kInvalidAttributes ||
            !Platform::SetAttributes(backup.file.c_str(),
                                     attributes | Platform::kAttributeReadOnly)) {
          throw fs::filesystem_error("set the read-only attribute", backup.file, LastSystemError());
        }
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

fs::path FinalizeJournal::SubjectOf(const UndoList::Entry& change) {
  switch (static_cast<Kind>(change.kind)) {
    case Kind::Deleted:
    case Kind::StagedAside:
    case Kind::Marker:
    case Kind::Created:
      return paths_[change.index];
    case Kind::SetAside:
    case Kind::Moved:
    case Kind::Exchanged:
      return folders_[change.index].to / change.name;
    case Kind::Record:
      return records_[change.index].file;
  }
  return fs::path();
}

std::vector<FinalizeJournal::LeftChange> FinalizeJournal::RollBack() {
  std::vector<LeftChange> left;
  std::size_t visited = 0;
  // Set when the deletions marker stays: the deletions then stay too.
  bool deletionsStay = false;
  const auto leave = [&](const UndoList::Entry& change, std::string cause) {
    LeftChange item{SubjectOf(change), Describe(change), std::move(cause)};
    LOG_MSG(Warning, MakeFormat("Can't put back %s, left in place: %s") % item.path % item.cause);
    left.push_back(std::move(item));
  };
  try {
    changes_.VisitLastFirst([&](const UndoList::Entry& change) {
      ++visited;
      if (deletionsStay && static_cast<Kind>(change.kind) == Kind::Deleted) {
        leave(change, "the deletions stay done with the marker that says so");
        return true;
      }
      try {
        Undo(change);
      } catch (...) {
        if (static_cast<Kind>(change.kind) == Kind::Marker) deletionsStay = true;
        leave(change, CauseOfCurrentException());
      }
      return true;
    });
  } catch (...) {
    // The older changes could not be read back to be put back or named.
    const std::string cause = CauseOfCurrentException();
    LOG_MSG(Warning, MakeFormat("Can't read back the %s earlier changes to put them back: %s") %
                         (changes_.Size() - visited) % cause);
    left.push_back({stagedDir_ / kPatchRecordDir / kBackupDir / kUndoListFile,
                    (MakeFormat("%s earlier changes, which could not be read back") %
                     (changes_.Size() - visited))
                        .str(),
                    cause});
    return left;
  }
  // Only the run that made the changes reads the list; what a later run
  // needs is in the journal, the backups and the staged tree.
  changes_.Clear();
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
