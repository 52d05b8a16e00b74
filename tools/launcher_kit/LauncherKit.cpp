#include "tools/launcher_kit/LauncherKit.h"

#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/WaitForFinished.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/XmlArchive.h"
#include "MainLogic/Platform/DetachedProcess.h"

namespace fs = boost::filesystem;

namespace LauncherKit {

fs::path PatchRecordPath(const fs::path& stagingDir) {
  return PatchSystem::PatchRecordPath(stagingDir);
}

void StagePatchRecord(const fs::path& stagingDir, const PatchSystem::FinalizePatchData& record) {
  const fs::path recordPath = PatchRecordPath(stagingDir);
  fs::create_directories(recordPath.parent_path());
  SaveObjectToFile(recordPath, record, PatchSystem::kPatchRecordRoot);
}

std::string WatchDogInfoDocument(const PatchSystem::WatchDogInfo& info) {
  std::ostringstream document;
  {
    XmlOArchive archive(document);
    archive << boost::serialization::make_nvp("ob", info);
  }
  return document.str();
}

void HandOverToWatchdog(const fs::path& watchdogExecutable, const PatchSystem::WatchDogInfo& info) {
  const std::string program = fs::absolute(watchdogExecutable).string();
  if (!Platform::StartDetachedWithInput({program}, std::string(), WatchDogInfoDocument(info))) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(
        Process::ExecError(LogSystem::MakeFormat("Can't start the watchdog %s: %s") %
                           watchdogExecutable % LogSystem::ErrorCodeText(error)));
  }
}

}  // namespace LauncherKit
