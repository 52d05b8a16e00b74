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
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/StagedIdentities.h"
#include "MainLogic/Patcher/StagingState.h"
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
    const boost::system::error_code error =
        boost::system::errc::make_error_code(boost::system::errc::file_exists);
    BOOST_THROW_EXCEPTION(PatchSystem::IoError(MakeFormat("%s stands in its place") % to)
                          << SystemErrorInfo(error) << SubjectPathInfo(to.string()));
  }
  TransientRetry::Rename(from, to);
}

// Why a change could not be put back, in one line. A rename that failed
// reads as it always has in these lines: the system's error and the path it
// was to move.
std::string CauseOfCurrentException() {
  try {
    throw;
  } catch (const fs::filesystem_error& e) {
    return (MakeFormat("%s %s") % LogSystem::ErrorCodeText(e.code()) % e.path1()).str();
  } catch (const IoError& e) {
    const boost::system::error_code* code = boost::get_error_info<SystemErrorInfo>(e);
    const std::string* from = boost::get_error_info<SubjectPathInfo>(e);
    if (code != nullptr && from != nullptr && boost::get_error_info<SecondPathInfo>(e) != nullptr) {
      return (MakeFormat("%s %s") % LogSystem::ErrorCodeText(*code) % fs::path(*from)).str();
    }
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error of unknown kind";
  }
}

}  // namespace

FinalizeJournal::FinalizeJournal(const fs::path& stagedDir, fs::path destination, bool resumed)
    : stagedDir_(stagedDir),
      staging_(stagedDir),
      destination_(std::move(destination)),
      resumed_(resumed),
      changes_(staging_.ChangeList()) {}

void FinalizeJournal::Begin() {
  if (resumed_) {
    // The run that began exchanged files only if it listed them first.
    if (Present(staging_.Identities())) {
      identities_ = StagedIdentities::Read(staging_.Identities());
      exchange_ = true;
    }
    return;
  }
  // Without the journal, backups are what a discarded journal left: stale,
  // and never to be taken for work done.
  fs::remove_all(staging_.Backups());
  if (Platform::CanExchangeEntries(stagedDir_.c_str())) {
    fs::create_directories(staging_.Backups());
    StagedIdentities::Write(stagedDir_, staging_.Identities());
    exchange_ = true;
  }
  const fs::path journal = staging_.Journal();
  const fs::path temporary = staging_.JournalTemporary();
  std::ofstream stream = FileStreams::OpenForWriting(temporary);
  stream << "The destination " << destination_.string()
         << " is being changed; what it held is kept below " << kBackupDir << ".\n";
  FileStreams::CloseAndSync(stream, temporary);
  fs::rename(temporary, journal);
  SyncFolderOf(journal);
}

void FinalizeJournal::Delete(std::size_t index, const fs::path& target) {
  const fs::path backup = staging_.Deleted(index);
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
  const std::vector<fs::path> names = ListStagedEntries(stagedDir_);
  if (names.empty()) return;
  const fs::path aside = staging_.StagedLeftovers();
  fs::create_directories(aside);
  for (const fs::path& name : names) {
    try {
      TransientRetry::Rename(stagedDir_ / name, aside / name);
    } catch (const IoError& e) {
      // The update is whole all the same; only a new stage into this
      // directory could meet what stays.
      const boost::system::error_code* error = boost::get_error_info<SystemErrorInfo>(e);
      LOG_MSG(Warning, MakeFormat("Can't move %s below %s: %s") % (stagedDir_ / name) % aside %
                           (error != nullptr ? LogSystem::ErrorCodeText(*error) : e.what()));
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
  backup.copy = staging_.RecordCopy(records_.size());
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

fs::path FinalizeJournal::AsideFolder(std::size_t folder) { return AsideFolderOf(folder); }

fs::path FinalizeJournal::AsideFolderOf(std::size_t folder) const {
  return staging_.Replaced() / PatchSystemTools::RelativePath(folders_[folder].to, destination_);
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

// One kind of change: how it is put back, how it is described, and the
// file or folder it concerns. A new kind is one more row.
struct FinalizeJournal::ChangeRow {
  void (FinalizeJournal::*undo)(const UndoList::Entry&);
  std::string (FinalizeJournal::*describe)(const UndoList::Entry&) const;
  fs::path (FinalizeJournal::*subject)(const UndoList::Entry&) const;
};

const FinalizeJournal::ChangeRow& FinalizeJournal::RowOf(const UndoList::Entry& change) {
  using J = FinalizeJournal;
  // In the order of Kind.
  static const ChangeRow rows[] = {
      {&J::UndoPathAside, &J::DescribePathAside, &J::FirstPath},  // Deleted
      {&J::UndoCreated, &J::DescribeMarker, &J::FirstPath},       // Marker
      {&J::UndoSetAside, &J::DescribeSetAside, &J::Installed},    // SetAside
      {&J::UndoMoved, &J::DescribeMoved, &J::Installed},          // Moved
      {&J::UndoCreated, &J::DescribeCreated, &J::FirstPath},      // Created
      {&J::UndoRecord, &J::DescribeRecord, &J::RecordFile},       // Record
      {&J::UndoExchanged, &J::DescribeExchanged, &J::Installed},  // Exchanged
      {&J::UndoPathAside, &J::DescribePathAside, &J::FirstPath},  // StagedAside
  };
  static_assert(sizeof rows / sizeof rows[0] == static_cast<std::size_t>(Kind::StagedAside) + 1,
                "a row for every kind of change");
  LOG_ASSERT(change.kind < sizeof rows / sizeof rows[0]);
  return rows[change.kind];
}

void FinalizeJournal::Undo(const UndoList::Entry& change) { (this->*RowOf(change).undo)(change); }

std::string FinalizeJournal::Describe(const UndoList::Entry& change) const {
  return (this->*RowOf(change).describe)(change);
}

fs::path FinalizeJournal::SubjectOf(const UndoList::Entry& change) const {
  return (this->*RowOf(change).subject)(change);
}

fs::path FinalizeJournal::FirstPath(const UndoList::Entry& change) const {
  return paths_[change.index];
}

fs::path FinalizeJournal::Installed(const UndoList::Entry& change) const {
  return folders_[change.index].to / change.name;
}

fs::path FinalizeJournal::RecordFile(const UndoList::Entry& change) const {
  return records_[change.index].file;
}

void FinalizeJournal::UndoPathAside(const UndoList::Entry& change) {
  PutBack(paths_[change.index + 1], paths_[change.index]);
}

std::string FinalizeJournal::DescribePathAside(const UndoList::Entry& change) const {
  return (MakeFormat("%s is set aside as %s") % paths_[change.index] % paths_[change.index + 1])
      .str();
}

void FinalizeJournal::UndoCreated(const UndoList::Entry& change) {
  fs::remove(paths_[change.index]);
}

std::string FinalizeJournal::DescribeMarker(const UndoList::Entry& change) const {
  return (MakeFormat("the marker %s is left") % paths_[change.index]).str();
}

std::string FinalizeJournal::DescribeCreated(const UndoList::Entry& change) const {
  return (MakeFormat("the directory %s was created") % paths_[change.index]).str();
}

void FinalizeJournal::UndoSetAside(const UndoList::Entry& change) {
  PutBack(AsideFolderOf(change.index) / change.name, Installed(change));
}

std::string FinalizeJournal::DescribeSetAside(const UndoList::Entry& change) const {
  return (MakeFormat("%s is set aside as %s") % Installed(change) %
          (AsideFolderOf(change.index) / change.name))
      .str();
}

void FinalizeJournal::UndoMoved(const UndoList::Entry& change) {
  PutBack(Installed(change), folders_[change.index].from / change.name);
}

std::string FinalizeJournal::DescribeMoved(const UndoList::Entry& change) const {
  return (MakeFormat("%s was moved to %s") % (folders_[change.index].from / change.name) %
          Installed(change))
      .str();
}

void FinalizeJournal::UndoExchanged(const UndoList::Entry& change) {
  const fs::path staged = folders_[change.index].from / change.name;
  const fs::path installed = Installed(change);
  Platform::ClearLastError();
  if (Platform::ExchangePaths(installed.c_str(), staged.c_str()) !=
      Platform::ExchangeResult::Exchanged) {
    BOOST_THROW_EXCEPTION(SystemFailure("exchange back", installed, LastSystemError()));
  }
}

std::string FinalizeJournal::DescribeExchanged(const UndoList::Entry& change) const {
  return (MakeFormat("%s was replaced; its old content is %s") % Installed(change) %
          (folders_[change.index].from / change.name))
      .str();
}

void FinalizeJournal::UndoRecord(const UndoList::Entry& change) {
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
        !Platform::SetAttributes(backup.file.c_str(), attributes | Platform::kAttributeReadOnly)) {
      BOOST_THROW_EXCEPTION(
          SystemFailure("set the read-only attribute of", backup.file, LastSystemError()));
    }
  }
  if (!backup.newExisted && Present(newFile)) TransientRetry::RemoveAll(newFile);
  if (!backup.tmpExisted && Present(TemporaryOf(newFile))) {
    TransientRetry::RemoveAll(TemporaryOf(newFile));
  }
  SyncFolderOf(backup.file);
}

std::string FinalizeJournal::DescribeRecord(const UndoList::Entry& change) const {
  return (MakeFormat("%s was rewritten; its old content is %s") % records_[change.index].file %
          records_[change.index].copy)
      .str();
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
    left.push_back({staging_.ChangeList(),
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
  fs::remove(staging_.Journal(), error);
  // What a journal that could not be written whole left under its
  // temporary name.
  if (!error) fs::remove(staging_.JournalTemporary(), error);
  if (!error) fs::remove_all(staging_.Backups(), error);
  if (error) {
    LOG_MSG(Warning, MakeFormat("Can't remove the journal of the update in %s: %s") %
                         staging_.RecordFolder() % LogSystem::ErrorCodeText(error));
  }
}

}  // namespace PatchSystem
