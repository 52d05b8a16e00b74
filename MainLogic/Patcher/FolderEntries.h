// The entries of one folder of a tree walk, as Platform::DirectoryListing
// lists them, with a failure raised as this program's error: the walks of
// the move, the copy and the staging state list through it, so that a
// folder that can't be listed reads alike in each.
#pragma once

#include <boost/filesystem/path.hpp>

#include "MainLogic/Platform/DirectoryListing.h"

namespace PatchSystemTools {

class FolderEntries {
 public:
  // Opens the listing of `folder`, which must outlive this object. Throws
  // PatchSystem::IoError "Can't <operation> <folder>: ..." with the
  // system's error (SystemFailure) when the folder can't be listed.
  explicit FolderEntries(const boost::filesystem::path& folder, const char* operation = "list");

  // Moves to the next entry other than "." and "..", in the system's own
  // order; false at the end. Throws like the constructor when the listing
  // fails on the way.
  bool Next();

  // The listing, at the entry that Next moved to: its name, type and
  // identity (valid until the next call of Next).
  const Platform::DirectoryListing& Entry() const { return listing_; }

 private:
  [[noreturn]] void ThrowFailure() const;

  const boost::filesystem::path& folder_;
  const char* const operation_;
  Platform::DirectoryListing listing_;
};

}  // namespace PatchSystemTools
