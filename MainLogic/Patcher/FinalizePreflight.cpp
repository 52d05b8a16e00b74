#include "MainLogic/Patcher/FinalizePreflight.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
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
      << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(concerned.string()));
}

// Refuses the update because the system refused `concerned` with `error`:
// the reason code follows the error (a folder that can't be written is
// permission-denied, not a fault of the update).
[[noreturn]] void RefuseForError(const boost::format& reason, const fs::path& concerned,
                                 const boost::system::error_code& error) {
  BOOST_THROW_EXCEPTION(
      FinalizeError(MakeFormat("The update can't be applied whole: %s") % reason.str())
      << SystemErrorInfo(error) << SubjectPathInfo(concerned.string()));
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

// The delete name `name` as a path below `destination` (an absolute name as
// it is), refused when it leaves it or stands for the destination itself.
fs::path DeleteTarget(const std::string& name, const fs::path& destination) {
  switch (PatchSystemTools::PlaceOfDeleteName(name)) {
    case PatchSystemTools::DeleteNamePlace::Outside:
      Refuse(MakeFormat("the name \"%s\" to delete lies outside %s") % name % destination,
             fs::path(name));
    case PatchSystemTools::DeleteNamePlace::Itself:
      Refuse(MakeFormat("the name \"%s\" to delete denotes %s itself") % name % destination,
             fs::path(name));
    case PatchSystemTools::DeleteNamePlace::Below:
    case PatchSystemTools::DeleteNamePlace::Absolute:
      break;
  }
  return PatchSystemTools::DeleteNamePath(name, destination);
}

// Refuses the relative delete name `name` when one of the folders it passes
// through below `destination` is a link that leads outside it: the deletion
// would reach what the link points to. The last element itself may be a
// link; deleting it removes the link alone.
void StaysBelowLinks(const std::string& name, const fs::path& destination) {
  const fs::path file(name);
  if (file.is_absolute() || !file.has_parent_path()) return;
  boost::system::error_code error;
  const fs::path root = fs::canonical(destination, error);
  if (error) return;  // a destination that does not exist yet holds no links
  fs::path folder = destination;
  for (const fs::path& element : file.parent_path()) {
    folder /= element;
    if (!fs::is_symlink(fs::symlink_status(folder, error))) continue;
    const fs::path target = fs::weakly_canonical(folder, error);
    const fs::path inside = target.lexically_relative(root);
    if (error || inside.empty() || *inside.begin() == "..") {
      Refuse(MakeFormat("the name \"%s\" to delete passes through the link %s, which leads "
                        "outside %s") %
                 name % folder % destination,
             folder);
    }
  }
}

// The entries that the update deletes, each with its volume.
using SetAside = std::vector<std::pair<fs::path, std::uint64_t>>;

void CheckDeletions(const FinalizePatchData& patchInfo, FolderChecks& checks, SetAside& setAside) {
  const fs::path destination(patchInfo.finalizeTo);
  for (const std::string& name : patchInfo.forDelete) {
    const fs::path target = DeleteTarget(name, destination);
    checks.Fits(target, target.native().size(), checks.Limits().maxPath);
    StaysBelowLinks(name, destination);
    const fs::file_status status = fs::symlink_status(target);
    if (!fs::exists(status)) continue;
    setAside.emplace_back(target,
                          checks.Writable(FolderChecks::NearestExisting(target.parent_path())));
    // A link goes as it is; a directory goes with everything in it.
    if (!fs::is_directory(status)) continue;
    checks.Writable(target);
    for (fs::recursive_directory_iterator it(target), end; it != end; ++it) {
      checks.Fits(it->path(), it->path().native().size(), checks.Limits().maxPath);
      if (fs::is_directory(it->symlink_status())) checks.Writable(it->path());
    }
  }
}

// What one listing of a staged folder tells: its subfolders, and whether
// it holds files or links to move (and the longest of their names).
struct FolderListing {
  std::vector<fs::path::string_type> folders;
  bool hasFiles = false;
  fs::path::string_type longestName;

  // Lists `folder`; false with the reason in the last error when it can't
  // be listed whole.
  bool Read(const fs::path& folder) {
    Platform::DirectoryListing listing;
    if (!listing.Open(folder.c_str())) return false;
    while (listing.Next()) {
      switch (PatchSystemTools::EntryTypeOf(listing, folder)) {
        case Platform::EntryType::Directory:
          folders.emplace_back(listing.Name(), listing.NameLength());
          break;
        case Platform::EntryType::File:
        case Platform::EntryType::Link:
          hasFiles = true;
          if (listing.NameLength() > longestName.size()) {
            longestName.assign(listing.Name(), listing.NameLength());
          }
          break;
        case Platform::EntryType::Unknown:
          // Neither file, directory nor link: the move leaves it.
          break;
      }
    }
    return !listing.Failed();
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
    Platform::ClearLastError();
    if (!listing.Read(from)) {
      const boost::system::error_code error = LastSystemError();
      RefuseForError(MakeFormat("the staged folder %s can't be listed: %s") % from %
                         LogSystem::ErrorCodeText(error),
                     from, error);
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
    }
    for (const fs::path::string_type& name : listing.folders) {
      if (top && IsRecordDirectory(name)) continue;
      const fs::path dst = to / name;
      checks_.ElementFits(to, name.size());
      checks_.Fits(dst, dst.native().size(), checks_.Limits().maxDirectoryPath);
      // A folder of the staged tree is made at the destination.
      if (!listing.hasFiles) Destination(to, toExists);
      Folder(from / name, dst, toExists && fs::is_directory(fs::status(dst)), false);
    }
  }

 private:
  // The record directory of the staged tree: never moved. Excluded by the
  // filter's masks, which ignore letter case.
  static bool IsRecordDirectory(const fs::path::string_type& name) {
    return boost::algorithm::iequals(fs::path(name).string(), kPatchRecordDir);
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
    // The cause nested tells the code: a refused read, a broken document.
    THROW_WITH_NESTED(
        FinalizeError(
            MakeFormat("The update can't be applied whole: the installed %s can't be read") %
            manifestPath)
        << SubjectPathInfo(manifestPath.string()));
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
        << ReasonCodeInfo(ReasonCode::BadHandOver) << SubjectPathInfo(workDir.string()));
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
          << ReasonCodeInfo(ReasonCode::LauncherMissing) << SubjectPathInfo(executable.string()));
    }
    RefuseForError(reason, executable, error);
  }
}

void CheckUpdateCanBeApplied(const fs::path& stagedDir, const FinalizePatchData& patchInfo,
                             const Process::Params* launcher) {
  FolderChecks checks(Platform::NativePathLimits());
  const fs::path destination(patchInfo.finalizeTo);
  OutsideStaging(stagedDir, destination);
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
    }
  } else {
    const fs::path record = PatchRecordPath(destination);
    checks.Fits(record, record.native().size() + std::string(".new").size(),
                checks.Limits().maxPath);
    checks.Writable(FolderChecks::NearestExisting(record.parent_path()));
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
