// Fuzzes the reading of the watchdog info from the text of standard input.
//
// Every input must either read or end in one of the archive's exceptions;
// anything else (another exception, a crash, a leak, undefined behaviour)
// is a finding. A document that reads is written again with our output
// archive and must read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/archive/archive_exception.hpp>

#include "MainLogic/Misc/XmlArchive.h"
#include "tools/watchdog/WatchDogInfo.h"

namespace {

bool SameRecord(const PatchSystem::WatchDogInfo& a, const PatchSystem::WatchDogInfo& b) {
  return a.sWatchDogDir == b.sWatchDogDir && a.parentProcess.execPath == b.parentProcess.execPath &&
         a.parentProcess.workDir == b.parentProcess.workDir &&
         a.parentProcess.arguments == b.parentProcess.arguments &&
         a.parentProcess.encodedOutput == b.parentProcess.encodedOutput;
}

std::string Write(const PatchSystem::WatchDogInfo& info) {
  std::ostringstream stream;
  {
    XmlOArchive archive(stream);
    archive << boost::serialization::make_nvp("ob", info);
  }
  return stream.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PatchSystem::WatchDogInfo info;
  try {
    info = ReadWatchDogInfo(text);
  } catch (const boost::archive::archive_exception&) {
    return 0;
  }
  // What was read must survive our own writer and reader unchanged.
  if (!SameRecord(info, ReadWatchDogInfo(Write(info)))) std::abort();
  return 0;
}
