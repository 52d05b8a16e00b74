#include "MainLogic/Verify/StagedTreeWalk.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/DirectoryListing.h"
#include "MainLogic/Platform/LastError.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace Verify {

namespace {

// A name of a listing appended to `text` as UTF-8: as it is where the
// system's names are bytes already, converted where they are UTF-16.
[[maybe_unused]] void AppendNameText(const char* name, std::size_t length, std::string* text) {
  text->append(name, length);
}

[[maybe_unused]] void AppendNameText(const wchar_t* name, std::size_t length, std::string* text) {
  text->append(fs::path(std::wstring(name, length)).string());
}

// The record directory of the staged tree: never moved, never listed.
// Compared as the finalize's filter does, whatever the letter case.
bool IsRecordDirectory(std::string_view name) {
  return boost::algorithm::iequals(name, PatchSystem::kPatchRecordDir);
}

}  // namespace

struct StagedTreeWalk::Level {
  struct Item {
    // The name's place in `keys`, with a "/" after it for `descend`.
    std::size_t key = 0;
    std::size_t keyLength = 0;
    // The name's place in `names`, NUL-terminated.
    std::size_t name = 0;
    ManifestEntry::Kind kind = ManifestEntry::Kind::File;
    // The place of a folder's entries in the order ("name/"), apart from
    // that of the folder itself ("name"): names such as "name.txt" come
    // between the two.
    bool descend = false;
  };

  std::string_view Key(const Item& item) const {
    return std::string_view(keys).substr(item.key, item.keyLength);
  }
  const Platform::PathChar* Name(const Item& item) const { return names.c_str() + item.name; }

  fs::path folder;
  std::string prefix;  // the folder's manifest path and "/", empty at the top
  std::shared_ptr<const Platform::DirectoryHandle> handle;
  // Every name of the folder, one after another: one allocation a folder,
  // not one a name.
  std::string keys;
  fs::path::string_type names;
  std::vector<Item> items;
  std::size_t next = 0;
};

StagedTreeWalk::StagedTreeWalk(const fs::path& stagedDir) { Enter(stagedDir, std::string()); }

StagedTreeWalk::~StagedTreeWalk() = default;

void StagedTreeWalk::Enter(const fs::path& folder, const std::string& prefix) {
  if (levels_.size() == depth_) levels_.push_back(std::make_unique<Level>());
  Level& level = *levels_[depth_];
  level.folder = folder;
  level.prefix = prefix;
  level.keys.clear();
  level.names.clear();
  level.items.clear();
  level.next = 0;

  Platform::DirectoryListing listing;
  Platform::ClearLastError();
  // A handle of its own for each folder: the one before may still be in use.
  auto handle = std::make_shared<Platform::DirectoryHandle>();
  const bool opened = handle->Open(folder.c_str()) && listing.Open(folder.c_str());
  level.handle = std::move(handle);
  while (opened && listing.Next()) {
    Level::Item item;
    item.key = level.keys.size();
    AppendNameText(listing.Name(), listing.NameLength(), &level.keys);
    item.keyLength = level.keys.size() - item.key;
    if (depth_ == 0 && IsRecordDirectory(level.Key(item))) {
      level.keys.resize(item.key);
      continue;
    }
    item.name = level.names.size();
    level.names.append(listing.Name(), listing.NameLength());
    level.names.push_back(Platform::PathChar());
    switch (PatchSystemTools::EntryTypeOf(listing, folder)) {
      case Platform::EntryType::Directory: {
        item.kind = ManifestEntry::Kind::Directory;
        level.items.push_back(item);
        // The copy of the name with "/" that orders what the folder holds.
        Level::Item below = item;
        below.key = level.keys.size();
        // Room first, so that the name copied is not moved while it is.
        level.keys.reserve(level.keys.size() + item.keyLength + 1);
        level.keys.append(level.Key(item));
        level.keys += '/';
        below.keyLength = item.keyLength + 1;
        below.descend = true;
        level.items.push_back(below);
        continue;
      }
      case Platform::EntryType::File:
        item.kind = ManifestEntry::Kind::File;
        break;
      case Platform::EntryType::Link:
        item.kind = ManifestEntry::Kind::Link;
        break;
      case Platform::EntryType::Unknown:
        BOOST_THROW_EXCEPTION(PatchSystem::FileReadError(
            MakeFormat("The staged entry %s is neither a file, a folder nor a link") %
            (folder / level.Name(item))));
    }
    level.items.push_back(item);
  }
  if (!opened || listing.Failed()) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(
        PatchSystem::FileReadError(MakeFormat("The staged folder %s can't be listed: %s") % folder %
                                   LogSystem::ErrorCodeText(error))
        << SystemErrorInfo(error) << SubjectPathInfo(folder.string()));
  }
  std::sort(
      level.items.begin(), level.items.end(),
      [&level](const Level::Item& a, const Level::Item& b) { return level.Key(a) < level.Key(b); });
  ++depth_;
}

bool StagedTreeWalk::Next() {
  while (depth_ > 0) {
    Level& level = *levels_[depth_ - 1];
    if (level.next == level.items.size()) {
      --depth_;
      continue;
    }
    const std::size_t index = level.next++;
    const Level::Item& item = level.items[index];
    if (item.descend) {
      Enter(level.folder / level.Name(item), level.prefix + std::string(level.Key(item)));
      continue;
    }
    currentLevel_ = depth_ - 1;
    currentItem_ = index;
    path_.assign(level.prefix).append(level.Key(item));
    target_.clear();
    if (item.kind == ManifestEntry::Kind::Link) {
      const fs::path link = FullPath();
      try {
        target_ = fs::read_symlink(link).string();
      } catch (...) {
        THROW_WITH_NESTED(
            PatchSystem::FileReadError(MakeFormat("The staged link %s can't be read") % link));
      }
    }
    return true;
  }
  return false;
}

ManifestEntry::Kind StagedTreeWalk::Kind() const {
  return levels_[currentLevel_]->items[currentItem_].kind;
}

const std::shared_ptr<const Platform::DirectoryHandle>& StagedTreeWalk::SharedFolder() const {
  return levels_[currentLevel_]->handle;
}

const Platform::PathChar* StagedTreeWalk::Name() const {
  const Level& level = *levels_[currentLevel_];
  return level.Name(level.items[currentItem_]);
}

fs::path StagedTreeWalk::FullPath() const { return levels_[currentLevel_]->folder / Name(); }

}  // namespace Verify
