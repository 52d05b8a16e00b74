#include "tools/watchdog/RunSequence.h"

#include <cstddef>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/EnvironmentInfo.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/GlobalLock.h"
#include "MainLogic/Core/Process/Process.h"
#include "MainLogic/Core/Process/WaitForFinished.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Platform/Terminal.h"
#include "tools/watchdog/Usage.h"
#include "tools/watchdog/WatchDogInfo.h"

boost::posix_time::time_duration ParentExitTimeLimit() { return boost::posix_time::seconds(30); }

namespace {

// All of standard input up to its end, but never more than one byte over
// `limit`: a larger document is refused, so reading stops there.
std::string ReadStandardInput(std::size_t limit) {
  if (Platform::StandardInputIsTerminal()) std::cerr << StandardInputHint() << std::flush;
  std::string text;
  char buffer[65536];
  while (text.size() <= limit && std::cin.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
  }
  if (text.size() > limit + 1) text.resize(limit + 1);
  return text;
}

void RemoveWatchdogDirectory(const std::string& watchDogDir) {
  try {
    LOG_MSG(Message, "Remove tmp dir");
    boost::filesystem::remove_all(boost::filesystem::path(watchDogDir));
  } catch (...) {
    LOG_MSG(Warning, boost::current_exception_diagnostic_information());
  }
}

}  // namespace

int RunWatchdog(int argc, char* argv[]) {
  LogSystem::Init(argc, argv, kWatchdogLogFile);
  try {
    LOG_MSG(Debug, GetEnvironmentInfo());
    LOG_MSG(Debug, LogSystem::GetLogDirectory());

    QCoreApplication app(argc, argv);

    LOG_MSG(Debug, "Read watchdog info");
    const std::string input = ReadStandardInput(kMaxWatchdogInfoBytes);
    if (input.size() > kMaxWatchdogInfoBytes) {
      // Refused unparsed and unlogged: its size alone is the fault.
      BOOST_THROW_EXCEPTION(SerializationError(
          LogSystem::MakeFormat("The watchdog info on standard input is larger than %s bytes; "
                                "refused unread") %
          kMaxWatchdogInfoBytes));
    }
    LOG_MSG(Debug, input);
    const PatchSystem::WatchDogInfo wdi = ReadWatchDogInfo(input);
    LOG_ASSERT(!wdi.parentProcess.execPath.empty());

    {
      const boost::filesystem::path parentExecutable(wdi.parentProcess.execPath);
      Process::WaitParams wait(parentExecutable);
      wait.timeLimit = ParentExitTimeLimit();
      Process::WaitForFinished(wait);
    }

    std::string lockRefusal;
    if (!AcquireGlobalLock(&lockRefusal)) {
      if (lockRefusal.empty()) {
        LOG_MSG(Critical, "Another running application instance was detected");
      } else {
        LOG_MSG(Critical, LogSystem::MakeFormat("The single-instance lock can't be acquired: %s") %
                              lockRefusal);
      }
    }

    LOG_MSG(Message, "Finalize selfupdate files");
    PatchSystem::FinalizePatchData::Finalize(boost::filesystem::path(wdi.sWatchDogDir));

    LOG_MSG(Message, "Start parent process");
    Process::Exec(wdi.parentProcess);

    RemoveWatchdogDirectory(wdi.sWatchDogDir);

    LOG_MSG(Message, kLogExitWatchdog);
    QTimer::singleShot(0, &app, SLOT(quit()));
    return app.exec();
  } catch (...) {
    LOG_MSG(Critical, boost::current_exception_diagnostic_information());
  }
  return 1;
}
