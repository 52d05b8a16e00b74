#include "MainLogic/Patcher/PatchSystemTools.h"

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/TransientRetry.h"

namespace fs = boost::filesystem;

using LogSystem::MakeFormat;

namespace PatchSystemTools {

void DeleteFiles(const fs::path& dir, const std::set<std::string>& names) {
  LOG_MSG(Debug, "Delete files:");
  try {
    for (const std::string& name : names) {
      fs::path file(name);
      if (!file.is_absolute()) {
        // A name that stands for the directory itself or one above it would
        // take the whole installation with it.
        const fs::path normal = file.lexically_normal();
        bool outside = true;
        for (const fs::path& element : normal) {
          if (element != "." && element != "..") outside = false;
        }
        if (outside) {
          BOOST_THROW_EXCEPTION(PatchSystem::IoError(
              MakeFormat("The name \"%s\" denotes the directory or one above it") % name));
        }
        // Nor may it climb out of the directory ("../x", "d/../../x") or
        // bring a root of its own.
        if (file.has_root_path() || (!normal.empty() && *normal.begin() == "..")) {
          BOOST_THROW_EXCEPTION(PatchSystem::IoError(
              MakeFormat("The name \"%s\" lies outside the directory") % name));
        }
        file = dir / file;
      }
      if (fs::exists(file)) {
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
