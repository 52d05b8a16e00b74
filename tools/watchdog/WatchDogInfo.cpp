#include "tools/watchdog/WatchDogInfo.h"

#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"

PatchSystem::WatchDogInfo ReadWatchDogInfo(const std::string& text) {
  // A launcher may write the document with either line end, and standard
  // input is in text mode on Windows only: the same text must give the same
  // record everywhere.
  return LoadObjectFromText<PatchSystem::WatchDogInfo>(FileStreams::NormaliseLineEnds(text));
}
