/*
 * Reads a component manifest from XML and writes it back, turning each failure inside the try
 * blocks into one FileReadError or FileWriteError that names the file and nests the cause.
 */
#include "MainLogic/Patcher/PatchManifest.h"

#include <optional>
#include <sstream>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/XmlArchive.h"

namespace PatchSystem {

using LogSystem::MakeFormat;

template <class Entry>
void ProductManifest<Entry>::InitFromFile(const boost::filesystem::path& fileName) {
  try {
    LOG_MSG(Message, MakeFormat("Read manifest file %s") % fileName);
    const std::optional<std::string> document = FileStreams::ReadDocument(fileName);
    if (!document) {
      // The system's reason goes with it: a missing file reads differently
      // from a disk error.
      const boost::system::error_code error = LastSystemError();
      // Thrown only to be caught at once: nesting takes the exception being handled, so the system
      // failure has to be in flight to become the cause.
      try {
        BOOST_THROW_EXCEPTION(SystemFailure("read", fileName, error));
      } catch (...) {
        THROW_WITH_NESTED(FileReadError(MakeFormat("Can't read manifest from \"%s\"") % fileName));
      }
    }
    std::istringstream stream(*document);
    XmlIArchive archive(stream, boost::archive::no_tracking);
    archive >> boost::serialization::make_nvp("*this", *this);
  } catch (const FileReadError&) {
    // Already carries the file name and its cause; the handler below would wrap it again under the
    // same text.
    throw;
  } catch (...) {
    THROW_WITH_NESTED(FileReadError(MakeFormat("Can't read manifest from \"%s\"") % fileName));
  }
}

template <class Entry>
void ProductManifest<Entry>::SaveTo(const std::string& fileName) const {
  LOG_MSG(Message, "Saving patch manifest.");
  try {
    // The path is built inside the try, so a name that fails to convert also surfaces as
    // FileWriteError.
    SaveObjectToFile(boost::filesystem::path(fileName), *this, "manifest");
  } catch (...) {
    THROW_WITH_NESTED(FileWriteError(MakeFormat("Manifest: Can't save to %s") % fileName));
  }
}

// The header declares this instantiation extern, so the member bodies above are emitted here for
// every includer.
template class ProductManifest<LocalVersionManifestEntry>;

}  // namespace PatchSystem
