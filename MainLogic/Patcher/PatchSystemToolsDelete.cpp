#include "MainLogic/Patcher/PatchSystemTools.h"

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/TransientRetry.h"

namespace fs = boost::filesystem;

using LogSystem::MakeFormat;

namespace PatchSystemTools {

DeleteNamePlace PlaceOfDeleteName(const std::string& name) {
  const fs::path file(name);
  if (file.is_absolute()) return DeleteNamePlace::Absolute;
  if (file.has_root_path()) return DeleteNamePlace::Outside;
  // Once normalised, a name that climbs out starts with "..", and one that
  // stays is left with no element but ".".
  bool below = false;
  for (const fs::path& element : file.lexically_normal()) {
    if (element == "..") return DeleteNamePlace::Outside;
    if (element != "." && !element.empty()) below = true;
  }
  return below ? DeleteNamePlace::Below : DeleteNamePlace::Itself;
}

fs::path DeleteNamePath(const std::string& name, const fs::path& dir) {
  const fs::path file(name);
  return file.is_absolute() ? file : dir / file;
}

void DeleteFiles(const fs::path& dir, const std::set<std::string>& names) {
  LOG_MSG(Debug, "Delete files:");
  try {
    for (const std::string& name : names) {
      switch (PlaceOfDeleteName(name)) {
        case DeleteNamePlace::Itself:
          // It would take the whole installation with it.
          BOOST_THROW_EXCEPTION(
              PatchSystem::IoError(MakeFormat("The name \"%s\" denotes the directory") % name));
        case DeleteNamePlace::Outside:
          BOOST_THROW_EXCEPTION(PatchSystem::IoError(
              MakeFormat("The name \"%s\" lies outside the directory") % name));
        case DeleteNamePlace::Below:
        case DeleteNamePlace::Absolute:
          break;
      }
      const fs::path file = DeleteNamePath(name, dir);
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
