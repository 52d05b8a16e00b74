// What the launcher hands the watchdog on standard input: the staging
// directory of the update and how to start the launcher again.
#pragma once

#include <string>

#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "MainLogic/Core/Process/Params.h"

namespace PatchSystem {

struct WatchDogInfo {
  // The staging directory of the update (UTF-8), finalized and then removed.
  std::string sWatchDogDir;
  // The launcher process to start again; defaults to the running process.
  Process::Params parentProcess;
};

// Stream order: sWatchDogDir, parentProcess.
template <class Archive>
void serialize(Archive& archive, WatchDogInfo& info, const unsigned int /*version*/) {
  archive& boost::serialization::make_nvp("sWatchDogDir", info.sWatchDogDir);
  archive& boost::serialization::make_nvp("parentProcess", info.parentProcess);
}

}  // namespace PatchSystem

// Reads the watchdog info from the whole text of a document, its line ends
// normalised first (CR LF and a lone CR read as LF, also inside values): an
// XML archive document whose root element (by convention "ob"; its name is not compared)
// holds a WatchDogInfo, read with XmlIArchive and the flag no_tracking, so
// unexpected elements after the expected ones are skipped. Fields the
// document does not hold keep their defaults (a Process::Params of class
// version 0 keeps encodedOutput true). Throws the archive's exceptions
// (boost::archive::archive_exception and its xml_archive_exception) on
// malformed input; nothing else for any input, short of running out of
// memory.
PatchSystem::WatchDogInfo ReadWatchDogInfo(const std::string& text);

// Reads the watchdog info as ReadWatchDogInfo does, for the run, which
// reports a document that does not read to the launcher's developer: that
// throws SerializationError "The watchdog info on standard input does not
// read at line L, column C, in the element E" (LoadObjectFromTextSayingWhere;
// the place is counted in the text as given, whatever its line ends), with
// the archive's exception nested and the reason code bad-hand-over attached.
PatchSystem::WatchDogInfo ReadHandOverDocument(const std::string& text);
