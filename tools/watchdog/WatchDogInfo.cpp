#include "tools/watchdog/WatchDogInfo.h"

#include <sstream>

#include "MainLogic/Misc/XmlArchive.h"

PatchSystem::WatchDogInfo ReadWatchDogInfo(const std::string& text) {
  PatchSystem::WatchDogInfo info;
  std::stringstream stream(text, std::ios_base::in | std::ios_base::out);
  {
    XmlIArchive archive(stream, boost::archive::no_tracking);
    archive >> boost::serialization::make_nvp("ob", info);
  }
  return info;
}
