// A folder of a tree walk, opened for renames into or out of it only when
// the first rename needs it, so that a folder the walk merely passes
// through costs no open.
#pragma once

#include <boost/filesystem/path.hpp>

#include "MainLogic/Platform/DirectoryHandle.h"

namespace PatchSystemTools {

class LazyDirectoryHandle {
 public:
  // Keeps a reference to `directory`, which must outlive the handle; the
  // path may still change until the first Get.
  explicit LazyDirectoryHandle(const boost::filesystem::path& directory) : directory_(directory) {}

  // The folder's handle, opened on the first call. A folder that can't be
  // opened gives a handle that is not open (IsOpen), and is not tried
  // again: the callers' renames then go by full paths.
  const Platform::DirectoryHandle& Get() {
    if (!tried_) {
      tried_ = true;
      handle_.Open(directory_.c_str());
    }
    return handle_;
  }

 private:
  const boost::filesystem::path& directory_;
  Platform::DirectoryHandle handle_;
  bool tried_ = false;
};

}  // namespace PatchSystemTools
