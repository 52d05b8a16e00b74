#include "tools/watchdog/WatchDogInfo.h"

#include <sstream>

#include "MainLogic/Misc/Serialization.h"

PatchSystem::WatchDogInfo ReadWatchDogInfo(const std::string& text) {
  std::stringstream stream(text, std::ios_base::in | std::ios_base::out);
  return LoadObjectFromStream<PatchSystem::WatchDogInfo>(stream);
}
