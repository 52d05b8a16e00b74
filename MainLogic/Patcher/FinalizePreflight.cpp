#include "MainLogic/Patcher/FinalizePreflight.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/DeleteNames.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/FolderEntries.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/PathResolution.h"
#include "MainLogic/Platform/DirectoryListing.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Platform/VolumeChecks.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace PatchSystem {

namespace {

// Refuses the update for what it is (reason code invalid-update), naming
// the path concerned.
[[noreturn]] void Refuse(const boost::format& reason, const fs::path& concerned) {
  BOOST_THROW_EXCEPTION(
      FinalizeError(MakeFormat("The update can't be applied whole: %s") % reason.str())
      << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(concerned.string())
      << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
}

// Refuses the update because the system refused `concerned` with `error`:
// the reason code follows the error (a folder that can't be written is
// permission-denied, not a fault of the update).
FinalizeError RefusalForError(const boost::format& reason, const fs::path& concerned,
                              const boost::system::error_code& error) {
  return FinalizeError(MakeFormat("The update can't be applied whole: %s") % reason.str())
         << SystemErrorInfo(error) << SubjectPathInfo(concerned.string());
}

[[noreturn]] void RefuseForError(const boost::format& reason, const fs::path& concerned,
                                 const boost::system::error_code& error) {
  BOOST_THROW_EXCEPTION(RefusalForError(reason, concerned, error));
}

// What the update does to an entry, as the refusal names it.
constexpr const char* kDeletes = "deletes";
constexpr const char* kReplaces = "replaces";
constexpr const char* kRewrites = "rewrites";

// Refuses the update when an attribute of `path`, or another process that
// holds it, stops `change` of it: the update would stop half-way there, or
// could not be put back. A hold that the moves would wait out (a scanner
// that lets go within the retries) is waited out here too. What can't be
// told is left to the change itself. `role` says what the update does to
// the entry (kDeletes, ...; unused for a folder).
void NotLocked(const fs::path& path, Platform::ChangeOf change, const char* role) {
  Platform::ChangeBarrier barrier = Platform::ChangeBarrier::None;
  const boost::system::error_code held =
      TransientRetry::Run(path, [&](boost::system::error_code& error) {
        Platform::ClearLastError();
        if (!Platform::ReadChangeBarrier(path.c_str(), change, &barrier)) {
          barrier = Platform::ChangeBarrier::None;
        } else if (barrier == Platform::ChangeBarrier::InUse) {
          error = LastSystemError();
        }
      });
  const bool folder = change == Platform::ChangeOf::Contents;
  const std::string subject =
      folder ? (MakeFormat("the folder %s, which the update writes,") % path).str()
             : (MakeFormat("%s, which the update %s,") % path % role).str();
  boost::format reason;
  ReasonCode code = ReasonCode::PermissionDenied;
  switch (barrier) {
    case Platform::ChangeBarrier::None:
      return;
    case Platform::ChangeBarrier::Immutable:
      reason = folder
                   ? MakeFormat("%s is immutable: no entry can be added to it or removed from it")
                   : MakeFormat("%s is immutable: no one may rename, replace or remove it");
      break;
    case Platform::ChangeBarrier::AppendOnly:
      // A folder that only gains entries would take the update, but could
      // not give them up again to put it back.
      reason = folder ? MakeFormat(
                            "%s is append-only: no entry can be removed from it, as the "
                            "update or putting it back needs")
                      : MakeFormat("%s is append-only: no one may rename, replace or remove it");
      break;
    case Platform::ChangeBarrier::ReadOnly:
      reason = MakeFormat("%s is read-only, and this process may not clear that attribute");
      break;
    case Platform::ChangeBarrier::InUse:
      code = ReasonCode::InUse;
      reason = MakeFormat(
          "%s is held open by another process that does not let it be renamed or "
          "removed: %s");
      break;
  }
  reason % subject % LogSystem::ErrorCodeText(held);
  BOOST_THROW_EXCEPTION(
      FinalizeError(MakeFormat("The update can't be applied whole: %s") % reason.str())
      << SubjectPathInfo(path.string()) << ReasonCodeInfo(code)
      << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
}

// True when the exception being handled, a manifest that did not read, was
// stopped by the system (the file could not be opened or read) rather than
// by its content. Call only inside a catch handler.
bool ReadFailedOnTheDisk() {
  try {
    throw;
  } catch (const boost::exception& error) {
    const boost::exception_ptr* nested =
        boost::get_error_info<boost::errinfo_nested_exception>(error);
    if (nested == nullptr || !*nested) return false;
    try {
      boost::rethrow_exception(*nested);
    } catch (const boost::exception& cause) {
      // The system's failure, raised as our error (Exceptions.h).
      return boost::get_error_info<SystemErrorInfo>(cause) != nullptr;
    } catch (...) {
      return false;
    }
  } catch (...) {
  }
  return false;
}

// The folders looked at so far, each with its volume: a destination folder
// that is still to be created stands for many staged folders.
class FolderChecks {
 public:
  explicit FolderChecks(const Platform::PathLimits& limits) : limits_(limits) {}

  // The volume of `folder`, an existing folder that will gain or lose
  // entries; refused when the system would not let us change it.
  std::uint64_t Writable(const fs::path& folder) {
    const auto known = volumes_.find(folder.native());
    if (known != volumes_.end()) return known->second;
    Platform::ClearLastError();
    if (!Platform::CanChangeEntries(folder.c_str())) {
      const boost::system::error_code error = LastSystemError();
      RefuseForError(MakeFormat("the folder %s can't be written: %s") % folder %
                         LogSystem::ErrorCodeText(error),
                     folder, error);
    }
    NotLocked(folder, Platform::ChangeOf::Contents, nullptr);
    std::uint64_t volume = 0;
    Platform::ClearLastError();
    if (!Platform::VolumeOf(folder.c_str(), &volume)) {
      const boost::system::error_code error = LastSystemError();
      RefuseForError(MakeFormat("the volume of %s can't be told: %s") % folder %
                         LogSystem::ErrorCodeText(error),
                     folder, error);
    }
    volumes_.emplace(folder.native(), volume);
    return volume;
  }

  // The nearest folder at or above `folder` that exists: where a folder
  // that is still to be created will be made.
  static fs::path NearestExisting(fs::path folder) {
    while (!folder.empty() && !fs::is_directory(fs::status(folder))) folder = folder.parent_path();
    return folder.empty() ? fs::path(".") : folder;
  }

  void Fits(const fs::path& path, std::size_t length, std::size_t limit) const {
    if (length > limit) {
      Refuse(MakeFormat("the path %s is longer than the system accepts (%s of at most %s "
                        "characters)") %
                 path % length % limit,
             path);
    }
  }

  void ElementFits(const fs::path& path, std::size_t length) const {
    if (length > limits_.maxElement) {
      Refuse(MakeFormat("a name in %s is longer than the system accepts (%s of at most %s "
                        "characters)") %
                 path % length % limits_.maxElement,
             path);
    }
  }

  const Platform::PathLimits& Limits() const { return limits_; }

 private:
  const Platform::PathLimits limits_;
  std::map<fs::path::string_type, std::uint64_t> volumes_;
};

// The delete name `name` as a path below `destination`, refused when it
// leads anywhere else (DeleteNames.h).
fs::path DeleteTarget(const std::string& name, const fs::path& destination) {
  std::string refusal;
  fs::path target = PatchSystemTools::DeleteTarget(destination, name, &refusal);
  if (target.empty())
    Refuse(MakeFormat("the name \"%s\" to delete %s") % name % refusal, fs::path(name));
  return target;
}

// The entries that the update deletes, each with its volume.
using SetAside = std::vector<std::pair<fs::path, std::uint64_t>>;

void CheckDeletions(const FinalizePatchData& patchInfo, FolderChecks& checks, SetAside& setAside) {
  const fs::path destination(patchInfo.finalizeTo);
  for (const std::string& name : patchInfo.forDelete) {
    const fs::path target = DeleteTarget(name, destination);
    checks.Fits(target, target.native().size(), checks.Limits().maxPath);
    const fs::file_status status = fs::symlink_status(target);
    if (!fs::exists(status)) continue;
    setAside.emplace_back(target,
                          checks.Writable(FolderChecks::NearestExisting(target.parent_path())));
    // A link goes as it is; a directory goes with everything in it.
    if (fs::is_directory(status)) {
      checks.Writable(target);
      for (fs::recursive_directory_iterator it(target), end; it != end; ++it) {
        checks.Fits(it->path(), it->path().native().size(), checks.Limits().maxPath);
        if (fs::is_directory(it->symlink_status())) checks.Writable(it->path());
      }
    }
    NotLocked(target, Platform::ChangeOf::Entry, kDeletes);
  }
}

// What one listing of a staged folder tells: its subfolders, and whether
// it holds files or links to move (and the longest of their names).
struct FolderListing {
  std::vector<fs::path::string_type> folders;
  // The files and links, when asked for.
  std::vector<fs::path::string_type> files;
  bool hasFiles = false;
  fs::path::string_type longestName;

  // Lists `folder`, keeping the names of its files and links when
  // `withFiles`. Throws IoError (FolderEntries) when it can't be listed
  // whole.
  void Read(const fs::path& folder, bool withFiles) {
    PatchSystemTools::FolderEntries entries(folder);
    while (entries.Next()) {
      const Platform::DirectoryListing& listing = entries.Entry();
      switch (PatchSystemTools::EntryTypeOf(listing, folder)) {
        case Platform::EntryType::Directory:
          folders.emplace_back(listing.Name(), listing.NameLength());
          break;
        case Platform::EntryType::File:
        case Platform::EntryType::Link:
          hasFiles = true;
          if (withFiles) files.emplace_back(listing.Name(), listing.NameLength());
          if (listing.NameLength() > longestName.size()) {
            longestName.assign(listing.Name(), listing.NameLength());
          }
          break;
        case Platform::EntryType::Unknown:
          // Neither file, directory nor link: the move leaves it.
          break;
      }
    }
  }
};

// Mirrors the move of the staged tree: the folders it takes files from and
// the folders it puts them into. Each staged folder is listed once, without
// a path or a status query per file: the walk must cost little next to the
// moves.
class StagedTreeCheck {
 public:
  explicit StagedTreeCheck(FolderChecks& checks) : checks_(checks) {}

  void Folder(const fs::path& from, const fs::path& to, bool toExists, bool top) {
    FolderListing listing;
    try {
      listing.Read(from, toExists);
    } catch (const IoError& failure) {
      const boost::system::error_code* code = boost::get_error_info<SystemErrorInfo>(failure);
      const boost::system::error_code error = code != nullptr ? *code : LastSystemError();
      THROW_WITH_NESTED(RefusalForError(MakeFormat("the staged folder %s can't be listed: %s") %
                                            from % LogSystem::ErrorCodeText(error),
                                        from, error));
    }
    if (listing.hasFiles) {
      const fs::path longest = to / listing.longestName;
      checks_.ElementFits(to, listing.longestName.size());
      checks_.Fits(longest, longest.native().size(), checks_.Limits().maxPath);
      // The staged folder loses the names, the destination gains them, and
      // a rename does both only within one volume.
      const std::uint64_t fromVolume = checks_.Writable(from);
      const std::uint64_t toVolume = Destination(to, toExists);
      if (fromVolume != toVolume) {
        Refuse(MakeFormat("the staged folder %s and its destination %s are on different "
                          "volumes, and files can't be renamed from one to the other") %
                   from % to,
               from);
      }
      // What a staged file replaces is set aside (or exchanged) by a rename.
      for (const fs::path::string_type& name : listing.files) {
        NotLocked(to / name, Platform::ChangeOf::Entry, kReplaces);
      }
    }
    for (const fs::path::string_type& name : listing.folders) {
      if (top && IsRecordDirectory(name)) continue;
      const fs::path dst = to / name;
      checks_.ElementFits(to, name.size());
      checks_.Fits(dst, dst.native().size(), checks_.Limits().maxDirectoryPath);
      // A folder of the staged tree is made at the destination.
      if (!listing.hasFiles) Destination(to, toExists);
      const bool dstIsFolder = toExists && fs::is_directory(fs::status(dst));
      // A file in its place is set aside.
      if (toExists && !dstIsFolder) NotLocked(dst, Platform::ChangeOf::Entry, kReplaces);
      Folder(from / name, dst, dstIsFolder, false);
    }
  }

 private:
  // The record directory of the staged tree: never moved. Excluded by the
  // filter's masks, which ignore letter case.
  static bool IsRecordDirectory(const fs::path::string_type& name) {
    return IsRecordFolderName(fs::path(name));
  }

  std::uint64_t Destination(const fs::path& to, bool toExists) {
    return checks_.Writable(toExists ? to : FolderChecks::NearestExisting(to));
  }

  FolderChecks& checks_;
};

}  // namespace

// Refuses a destination that is the staged directory or lies inside it:
// the move would put the staged tree into itself.
void OutsideStaging(const fs::path& stagedDir, const fs::path& destination) {
  boost::system::error_code error;
  const fs::path staged = fs::weakly_canonical(stagedDir, error);
  const fs::path target = error ? fs::path() : fs::weakly_canonical(destination, error);
  if (error) return;
  const fs::path inside = target.lexically_relative(staged);
  if (!inside.empty() && *inside.begin() != ".." && !inside.is_absolute()) {
    Refuse(MakeFormat("the destination %s is the staged directory %s or lies inside it") %
               destination % stagedDir,
           destination);
  }
}

// A patch that is not applied to its installation is applied to another
// staged update of the same installation (and applied with it later): its
// files go there and its record is merged into that update's. Any other
// folder, a user's own, is refused: nothing may be written there.
void DestinationIsStagedUpdate(const FinalizePatchData& patchInfo) {
  const fs::path destination(patchInfo.finalizeTo);
  const fs::path installation(patchInfo.targetDirName);
  if (patchInfo.finalizeTo == patchInfo.targetDirName ||
      PatchSystemTools::SameFolder(destination, installation))
    return;
  const fs::path record = PatchRecordPath(destination);
  if (!fs::is_regular_file(fs::status(record))) {
    Refuse(MakeFormat("the folder %s that it is applied to is neither the installation %s "
                      "nor a staged update (it holds no %s)") %
               destination % installation % record,
           destination);
  }
  FinalizePatchData staged;
  try {
    staged = LoadObjectFromFile<FinalizePatchData>(record);
  } catch (...) {
    THROW_WITH_NESTED(
        FinalizeError(MakeFormat("The update can't be applied whole: the record %s of the staged "
                                 "update that it is applied to can't be read") %
                      record)
        << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(record.string()));
  }
  if (staged.targetDirName.empty() ||
      !PatchSystemTools::SameFolder(fs::path(staged.targetDirName), installation)) {
    Refuse(MakeFormat("the staged update in %s that it is applied to belongs to %s, not to "
                      "the installation %s") %
               destination % fs::path(staged.targetDirName) % installation,
           destination);
  }
}

// The installation's "versions.xml", which the finalize merges into once
// every file has moved, must be readable now.
void ManifestReadable(const FinalizePatchData& patchInfo) {
  if (patchInfo.finalizeTo != patchInfo.targetDirName || patchInfo.versions.entries.empty()) return;
  const fs::path manifestPath = fs::path(patchInfo.targetDirName) / "versions.xml";
  if (!fs::exists(fs::symlink_status(manifestPath))) return;
  ProductManifest<LocalVersionManifestEntry> manifest;
  try {
    manifest.InitFromFile(manifestPath);
  } catch (...) {
    // A disk that fails the read says nothing about the update; the cause
    // nested tells the code otherwise: a broken document.
    if (ReadFailedOnTheDisk()) throw;
    THROW_WITH_NESTED(
        FinalizeError(
            MakeFormat("The update can't be applied whole: the installed %s can't be read") %
            manifestPath)
        << SubjectPathInfo(manifestPath.string())
        << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
  }
}

// The launcher is started from its working directory with its executable as
// the update leaves it: the staged file when the update brings one below
// the destination, else the installed one.
void LauncherCanStart(const fs::path& stagedDir, const FinalizePatchData& patchInfo,
                      const Process::Params& launcher) {
  const fs::path workDir(launcher.workDir);
  if (!workDir.empty() && !fs::is_directory(fs::status(workDir))) {
    // Not the update's fault: the hand-over named it.
    BOOST_THROW_EXCEPTION(
        FinalizeError(
            MakeFormat("The update can't be applied whole: the launcher's working directory %s "
                       "does not exist") %
            workDir)
        << ReasonCodeInfo(ReasonCode::BadHandOver) << SubjectPathInfo(workDir.string())
        << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
  }
  fs::path executable(launcher.execPath);
  fs::path relative = executable.filename();
  for (fs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (PatchSystemTools::SamePathText(folder, fs::path(patchInfo.finalizeTo))) {
      const fs::path staged = stagedDir / relative;
      if (fs::exists(fs::symlink_status(staged))) executable = staged;
      break;
    }
    if (folder == folder.parent_path()) break;
    relative = folder.filename() / relative;
  }
  Platform::ClearLastError();
  if (!Platform::CanExecute(executable.c_str())) {
    const boost::system::error_code error = LastSystemError();
    const boost::format reason =
        MakeFormat("the launcher %s can't be started after the update: %s") % executable %
        LogSystem::ErrorCodeText(error);
    if (ErrorKindOf(error) == Platform::ErrorKind::NotFound) {
      BOOST_THROW_EXCEPTION(
          FinalizeError(MakeFormat("The update can't be applied whole: %s") % reason.str())
          << ReasonCodeInfo(ReasonCode::LauncherMissing) << SubjectPathInfo(executable.string())
          << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
    }
    // A launcher that the update leaves unfit to start fails the same way
    // however often it is handed over: refused as it stands.
    BOOST_THROW_EXCEPTION(
        FinalizeError(MakeFormat("The update can't be applied whole: %s") % reason.str())
        << SystemErrorInfo(error) << SubjectPathInfo(executable.string())
        << FinalizeOutcomeInfo(FinalizeOutcome::RefusedUntouched));
  }
}

void CheckUpdateCanBeApplied(const fs::path& stagedDir, const FinalizePatchData& patchInfo,
                             const Process::Params* launcher) {
  FolderChecks checks(Platform::NativePathLimits());
  const fs::path destination(patchInfo.finalizeTo);
  OutsideStaging(stagedDir, destination);
  DestinationIsStagedUpdate(patchInfo);
  SetAside deleted;
  CheckDeletions(patchInfo, checks, deleted);

  checks.Fits(destination, destination.native().size(), checks.Limits().maxDirectoryPath);
  StagedTreeCheck staged(checks);
  staged.Folder(stagedDir, destination, fs::is_directory(fs::status(destination)), true);

  // The records written after the move: the installation's versions.xml
  // (final) or the destination's own patch record (a staged destination).
  if (patchInfo.finalizeTo == patchInfo.targetDirName) {
    if (!patchInfo.versions.entries.empty()) {
      checks.Writable(FolderChecks::NearestExisting(fs::path(patchInfo.targetDirName)));
      NotLocked(fs::path(patchInfo.targetDirName) / "versions.xml", Platform::ChangeOf::Overwrite,
                kRewrites);
    }
  } else {
    const fs::path record = PatchRecordPath(destination);
    checks.Fits(record, record.native().size() + std::string(".new").size(),
                checks.Limits().maxPath);
    checks.Writable(FolderChecks::NearestExisting(record.parent_path()));
    NotLocked(record, Platform::ChangeOf::Overwrite, kRewrites);
  }
  // Deleting sets the entry aside in the staged record directory: a rename.
  // Before the record is staged (a launcher checking its update) that
  // directory is still to be made where the nearest existing folder is.
  const std::uint64_t stagedVolume =
      checks.Writable(FolderChecks::NearestExisting(stagedDir / kPatchRecordDir));
  for (const auto& [target, volume] : deleted) {
    if (volume != stagedVolume) {
      Refuse(MakeFormat("%s, which the update deletes, is not on the volume of the staged "
                        "directory, so it can't be kept to put it back") %
                 target,
             target);
    }
  }
  ManifestReadable(patchInfo);
  if (launcher != nullptr) LauncherCanStart(stagedDir, patchInfo, *launcher);
  LOG_MSG(Debug, MakeFormat("\t the update can be applied whole to %s") % patchInfo.finalizeTo);
}

}  // namespace PatchSystem
