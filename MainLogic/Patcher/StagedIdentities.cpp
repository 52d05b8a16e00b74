#include "MainLogic/Patcher/StagedIdentities.h"

#include <exception>
#include <fstream>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/SyncedFile.h"
#include "MainLogic/Patcher/FolderEntries.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/DirectoryListing.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace PatchSystem {

namespace {

// Longer than any path the system accepts: a length beyond it is a damaged
// file.
constexpr std::uint32_t kMaxPathBytes = 1u << 16;

[[noreturn]] void ThrowDamaged(const fs::path& file) {
  BOOST_THROW_EXCEPTION(SerializationError(
      MakeFormat("The list of staged files %s is damaged; the update can't be resumed") % file));
}

// Calls `visit(relative path, identity)` for every file of the staged tree
// that the move walks: everything but the record directory, a file by the
// type the listing gives it. Stops when `visit` returns false; returns
// false then. Throws IoError when a folder can't be listed.
template <class Visit>
bool VisitStagedFiles(const fs::path& stagedDir, Visit visit) {
  std::vector<fs::path> folders{fs::path()};
  while (!folders.empty()) {
    const fs::path relative = std::move(folders.back());
    folders.pop_back();
    const fs::path folder = relative.empty() ? stagedDir : stagedDir / relative;
    PatchSystemTools::FolderEntries entries(folder, "list the staged folder");
    while (entries.Next()) {
      const Platform::DirectoryListing& listing = entries.Entry();
      if (relative.empty() && IsRecordFolderName(fs::path(listing.Name()))) continue;
      switch (PatchSystemTools::EntryTypeOf(listing, folder)) {
        case Platform::EntryType::File:
          if (!visit(relative / listing.Name(), listing.Identity())) return false;
          break;
        case Platform::EntryType::Directory:
          folders.push_back(relative / listing.Name());
          break;
        default:
          break;
      }
    }
  }
  return true;
}

}  // namespace

void StagedIdentities::Write(const fs::path& stagedDir, const fs::path& file) {
  std::ofstream stream = FileStreams::OpenForWriting(file, std::ios::binary);
  if (!stream) BOOST_THROW_EXCEPTION(SystemFailure("create", file, LastSystemError()));
  // Each entry: the length of the path in bytes, the path's native text,
  // the identity; the numbers in the machine's own byte order, since the
  // list never leaves the machine that wrote it.
  VisitStagedFiles(stagedDir, [&](const fs::path& relative, std::uint64_t identity) {
    const fs::path::string_type& path = relative.native();
    const auto bytes = static_cast<std::uint32_t>(path.size() * sizeof(fs::path::value_type));
    stream.write(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    stream.write(reinterpret_cast<const char*>(path.data()), bytes);
    stream.write(reinterpret_cast<const char*>(&identity), sizeof identity);
    return true;
  });
  FileStreams::CloseAndSync(stream, file);
  SyncFolderOf(file);
}

StagedIdentities StagedIdentities::Read(const fs::path& file) {
  std::ifstream stream = FileStreams::OpenForReading(file, std::ios::binary);
  if (!stream) BOOST_THROW_EXCEPTION(SystemFailure("open", file, LastSystemError()));
  StagedIdentities list;
  std::uint32_t bytes = 0;
  while (stream.read(reinterpret_cast<char*>(&bytes), sizeof bytes)) {
    if (bytes > kMaxPathBytes || bytes % sizeof(fs::path::value_type) != 0) ThrowDamaged(file);
    fs::path::string_type path(bytes / sizeof(fs::path::value_type), fs::path::value_type());
    std::uint64_t identity = 0;
    if (!stream.read(reinterpret_cast<char*>(&path[0]), bytes) ||
        !stream.read(reinterpret_cast<char*>(&identity), sizeof identity)) {
      ThrowDamaged(file);
    }
    list.identities_[std::move(path)] = identity;
  }
  if (!stream.eof() || stream.gcount() != 0) ThrowDamaged(file);
  return list;
}

bool StagedIdentities::ExchangedOut(const fs::path& relative, std::uint64_t identity) const {
  const auto found = identities_.find(relative.native());
  return found != identities_.end() && found->second != identity;
}

bool NothingLeftToMove(const fs::path& stagedDir) {
  try {
    const fs::path list = StagingPaths(stagedDir).Identities();
    boost::system::error_code error;
    const StagedIdentities identities =
        fs::exists(list, error) ? StagedIdentities::Read(list) : StagedIdentities();
    return VisitStagedFiles(stagedDir, [&](const fs::path& relative, std::uint64_t identity) {
      return identities.ExchangedOut(relative, identity);
    });
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace PatchSystem
