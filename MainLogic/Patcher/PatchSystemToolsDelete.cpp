/*
 * Deletes a set of names below a directory, passing each through CheckedDeleteTarget before
 * removal and logging names that are not there instead of failing.
 */
#include "MainLogic/Patcher/PatchSystemTools.h"

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Patcher/DeleteNames.h"

namespace fs = boost::filesystem;

using LogSystem::MakeFormat;

namespace PatchSystemTools {

void DeleteFiles(const fs::path& dir, const std::set<std::string>& names) {
  LOG_MSG(Debug, "Delete files:");
  try {
    for (const std::string& name : names) {
      // Checked one by one, not all up front: when the third name is refused, the first two are
      // already gone and the rest are not tried.
      const fs::path file = CheckedDeleteTarget(dir, name);
      // A link goes alone, also when it leads nowhere.
      if (fs::exists(fs::symlink_status(file))) {
        TransientRetry::RemoveAll(file);
        LOG_MSG(Debug, MakeFormat("\t%s was deleted") % file);
      } else {
        LOG_MSG(Debug, MakeFormat("\tfile %s not found") % file);
      }
    }
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::IoError(MakeFormat("Can't delete %s") % dir));
  }
  LOG_MSG(Debug, "Delete files done.");
}

}  // namespace PatchSystemTools
