// The staged tree walked in the order of its manifest: every folder, file
// and link below the staging directory (its record directory left out), in
// ascending byte order of the path the manifest gives it, so that the check
// can go through the tree and the manifest side by side and stop at the
// first difference, without a list of the whole tree.
//
// A folder's entries are listed and sorted when the walk reaches the first
// path below it; what the walk holds is the folders from the top down to the
// current one, each with its names. The file being visited is reached
// through its open folder (Platform::DirectoryHandle), so that reading it
// costs the system one name to resolve, not the whole path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/NativePath.h"
#include "MainLogic/Verify/UpdateManifest.h"

namespace Verify {

class StagedTreeWalk {
 public:
  // Starts before the first entry of the tree staged in `stagedDir`.
  // Throws PatchSystem::FileReadError when it can't be listed.
  explicit StagedTreeWalk(const boost::filesystem::path& stagedDir);
  ~StagedTreeWalk();
  StagedTreeWalk(const StagedTreeWalk&) = delete;
  StagedTreeWalk& operator=(const StagedTreeWalk&) = delete;

  // Moves to the next entry; false after the last. Throws
  // PatchSystem::FileReadError naming a folder that can't be listed, a link
  // that can't be read, or an entry that is neither a file, a folder nor a
  // link.
  bool Next();

  // The current entry: its kind, its manifest path ("/" between elements,
  // UTF-8) and, for a link, its target's text. Valid until the next call
  // of Next.
  ManifestEntry::Kind Kind() const;
  const std::string& Path() const { return path_; }
  const std::string& Target() const { return target_; }

  // The current entry's open folder and its name there. The folder stays
  // open while someone holds it (a check on another thread), also after the
  // walk has left it.
  const Platform::DirectoryHandle& Folder() const { return *SharedFolder(); }
  const std::shared_ptr<const Platform::DirectoryHandle>& SharedFolder() const;
  const Platform::PathChar* Name() const;

  // The current entry's full path, for messages (built on each call).
  boost::filesystem::path FullPath() const;

 private:
  struct Level;
  void Enter(const boost::filesystem::path& folder, const std::string& prefix);

  // The folders from the top down to the deepest one entered; those below
  // `depth_` are kept for their storage.
  std::vector<std::unique_ptr<Level>> levels_;
  std::size_t depth_ = 0;
  // Where the current entry is: its level and its place there.
  std::size_t currentLevel_ = 0;
  std::size_t currentItem_ = 0;
  std::string path_;
  std::string target_;
};

}  // namespace Verify
