// The component manifest: which version of each component an installation
// (or a patch) holds. Stored as "versions.xml" in an installation directory,
// and as the "versions" of every patch record.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/serialization/library_version_type.hpp>  // before list.hpp on Boost 1.74
#include <boost/serialization/list.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "MainLogic/Misc/SyncedFile.h"

namespace PatchSystem {

struct LocalVersionManifestEntry {
  // The component's name (UTF-8), compared byte for byte.
  std::string component;
  // The component's version; a larger number is newer.
  std::int32_t version = 0;
};

// Stream order: component, version.
template <class Archive>
void serialize(Archive& archive, LocalVersionManifestEntry& entry, const unsigned int /*version*/) {
  archive& boost::serialization::make_nvp("component", entry.component);
  archive& boost::serialization::make_nvp("version", entry.version);
}

// A list of entries. Only ProductManifest<LocalVersionManifestEntry> is
// built (in PatchManifest.cpp).
template <class Entry>
class ProductManifest {
 public:
  // Replaces the entries by those of the manifest file `fileName` (read with
  // XmlIArchive, flag no_tracking, root element of any name). Logs "Read
  // manifest file %s" at Message. Throws PatchSystem::FileReadError
  // "Can't read manifest from \"%s\"": without a cause when the file cannot
  // be opened, with the cause nested when it does not read; the entries may
  // then be partly replaced.
  void InitFromFile(const boost::filesystem::path& fileName);

  // Writes the manifest under the root element "manifest" to the file named
  // by the UTF-8 text `fileName`, through SaveObjectToFile (a temporary file
  // renamed over the target). Logs "Saving patch manifest." at Message.
  // Throws PatchSystem::FileWriteError "Manifest: Can't save to %s" with the
  // cause nested.
  void SaveTo(const std::string& fileName,
              FileStreams::FolderSync folderSync = FileStreams::FolderSync::Now) const;

  // The first entry, in list order, whose component equals `component`
  // byte for byte; null when there is none.
  Entry* FindEntry(const std::string& component) {
    for (Entry& entry : entries) {
      if (entry.component == component) return &entry;
    }
    return nullptr;
  }

  // In file order. A finalize keeps one entry per component; reading does
  // not enforce it.
  std::list<Entry> entries;
};

// Stream order: entries.
template <class Archive, class Entry>
void serialize(Archive& archive, ProductManifest<Entry>& manifest, const unsigned int /*version*/) {
  archive& boost::serialization::make_nvp("entries", manifest.entries);
}

extern template class ProductManifest<LocalVersionManifestEntry>;

}  // namespace PatchSystem
