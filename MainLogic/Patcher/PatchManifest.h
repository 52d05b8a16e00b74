// The component manifest: which version of each component an installation
// (or a patch) holds. Stored as "versions.xml" in an installation directory.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>
#include "MainLogic/Misc/XmlArchive.h"  // before list.hpp, see there
#include <boost/serialization/list.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/Serialization.h"

namespace PatchSystem {

struct LocalVersionManifestEntry {
  // The component's name, compared byte for byte.
  std::string component;
  // A larger number is newer.
  std::int32_t version = 0;
};

template <class Archive>
void serialize(Archive& archive, LocalVersionManifestEntry& entry, const unsigned int) {
  archive& boost::serialization::make_nvp("component", entry.component);
  archive& boost::serialization::make_nvp("version", entry.version);
}

template <class Entry>
class ProductManifest {
 public:
  // Replaces the entries by those of the manifest file `fileName`. Throws
  // PatchSystem::FileReadError "Can't read manifest from \"%s\"" when the
  // file cannot be opened or parsed (the cause nested); the entries may then
  // be partly replaced.
  void InitFromFile(const boost::filesystem::path& fileName) {
    const auto message = [&] { return LogSystem::MakeFormat("Can't read manifest from \"%s\"") % fileName; };
    try {
      LOG_MSG(Message, LogSystem::MakeFormat("Read manifest file %s") % fileName);
      boost::filesystem::ifstream stream(fileName);
      if (!stream.good()) BOOST_THROW_EXCEPTION(FileReadError(message()));
      XmlIArchive archive(stream, boost::archive::no_tracking);
      archive >> boost::serialization::make_nvp("*this", *this);
    } catch (const FileReadError&) {
      throw;
    } catch (...) {
      THROW_WITH_NESTED(FileReadError(message()));
    }
  }

  // Writes the manifest to the file named by the UTF-8 text `fileName`
  // under the root element "manifest", through a temporary file. Throws
  // PatchSystem::FileWriteError "Manifest: Can't save to %s" (cause nested).
  void SaveTo(const std::string& fileName) const {
    LOG_MSG(Message, "Saving patch manifest.");
    try {
      SaveObjectToFile(boost::filesystem::path(fileName), *this, "manifest");
    } catch (...) {
      THROW_WITH_NESTED(FileWriteError(LogSystem::MakeFormat("Manifest: Can't save to %s") % fileName));
    }
  }

  // The first entry whose component equals `component`, or null.
  Entry* FindEntry(const std::string& component) {
    for (Entry& entry : entries)
      if (entry.component == component) return &entry;
    return nullptr;
  }

  // In file order; the merge of a finalize keeps one entry per component,
  // reading does not enforce it.
  std::list<Entry> entries;
};

template <class Archive, class Entry>
void serialize(Archive& archive, ProductManifest<Entry>& manifest, const unsigned int) {
  archive& boost::serialization::make_nvp("entries", manifest.entries);
}

}  // namespace PatchSystem
