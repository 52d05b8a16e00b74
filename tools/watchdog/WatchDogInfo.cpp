#include "tools/watchdog/WatchDogInfo.h"

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Misc/Serialization.h"

PatchSystem::WatchDogInfo ReadWatchDogInfo(const std::string& text) {
  // A launcher may write the document with either line end, and standard
  // input is in text mode on Windows only: the same text must give the same
  // record everywhere.
  return LoadObjectFromText<PatchSystem::WatchDogInfo>(FileStreams::NormaliseLineEnds(text));
}

PatchSystem::WatchDogInfo ReadHandOverDocument(const std::string& text) {
  try {
    // CR LF becomes LF, which leaves every line and column where it was.
    return LoadObjectFromTextSayingWhere<PatchSystem::WatchDogInfo>(
        FileStreams::NormaliseLineEnds(text), "The watchdog info on standard input");
  } catch (boost::exception& error) {
    error << ReasonCodeInfo(ReasonCode::BadHandOver);
    throw;
  }
}
