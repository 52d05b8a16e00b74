// A sample launcher built on the launcher kit. Every start is recorded in
// "launcher-runs.txt" beside it; when an update is staged in "update_tmp"
// beside it, it hands over to the watchdog in "watchdog/" and exits at once,
// following the kit's protocol for updates whose last attempt failed.
#include "tools/sample_launcher/SampleLauncher.h"

#include <fstream>
#include <iostream>

#include <QCoreApplication>
#include <QDir>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/Executable.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace SampleLauncher {

fs::path WatchdogOf(const fs::path& installDir) {
  return installDir / "watchdog" / Platform::ExecutableFileName("watchdog");
}
fs::path LauncherOf(const fs::path& installDir) {
  return installDir / Platform::ExecutableFileName("launcher");
}
fs::path StagingOf(const fs::path& installDir) { return installDir / "update_tmp"; }
fs::path RunsFileOf(const fs::path& installDir) { return installDir / "launcher-runs.txt"; }

namespace {

std::string InstalledClientVersion(const fs::path& installDir) {
  PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry> manifest;
  try {
    manifest.InitFromFile(installDir / "versions.xml");
  } catch (const std::exception&) {
    return "unknown";
  }
  const auto* client = manifest.FindEntry("client");
  return client ? std::to_string(client->version) : "unknown";
}

}  // namespace

int RunLauncher(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const fs::path installDir = fs::path(FromQString(QCoreApplication::applicationDirPath()));

  // Default-constructed, the record describes this very process: its
  // executable, working directory and arguments.
  PatchSystem::WatchDogInfo info;
  std::string arguments;
  for (const std::string& argument : info.parentProcess.arguments)
    arguments += " [" + argument + "]";
  {
    std::ofstream runs = FileStreams::OpenForWriting(RunsFileOf(installDir), std::ios::app);
    runs << "client version " << InstalledClientVersion(installDir) << ", working directory "
         << FromQString(QDir::currentPath()) << ", arguments" << arguments << '\n';
  }

  // What became of the update: the kit's one call, and the outcome the
  // watchdog leaves in the environment of a launcher it starts.
  const fs::path staging = StagingOf(installDir);
  const LauncherKit::UpdateStatus status = LauncherKit::QueryUpdateStatus(staging);
  const bool startedByWatchdog =
      Platform::ReadEnvironmentVariable(RunResult::kOutcomeVariable).has_value();
  if (startedByWatchdog && status.lastResult) {
    std::cout << "launcher: the watchdog's last run: "
              << RunResult::OutcomeName(status.lastResult->outcome)
              << (status.lastResult->reason.empty() ? "" : ": " + status.lastResult->reason)
              << '\n';
  }
  switch (status.state) {
    case LauncherKit::UpdateStatus::State::NothingPending:
      std::cout << "launcher: running, nothing to update\n";
      return 0;
    case LauncherKit::UpdateStatus::State::Pending:
      break;
    case LauncherKit::UpdateStatus::State::LastAttemptFailed: {
      // A refusal stays a refusal until the update is staged again; any
      // other failure may pass, so it is tried again at a later start (the
      // kit refuses the stage after three failures in a row), and a
      // partial update is finished at once.
      const RunResult::Outcome outcome = status.lastResult->outcome;
      std::cout << "launcher: the update could not be applied: " << status.lastResult->reason
                << '\n';
      if (outcome == RunResult::Outcome::Refused) return 0;
      if (outcome != RunResult::Outcome::PartlyApplied && startedByWatchdog) return 0;
      break;
    }
  }
  info.sWatchDogDir = staging.string();
  // In the start the watchdog made after a failure the kit refuses to hand
  // over again unless asked: a partial update is asked for.
  LauncherKit::HandOverOptions options;
  options.retryRefused = startedByWatchdog && status.lastResult &&
                         status.lastResult->outcome == RunResult::Outcome::PartlyApplied;
  try {
    LauncherKit::CheckHandOver(info, options);
  } catch (const LauncherKit::HandOverRefused& refusal) {
    std::cout << "launcher: running without the update: " << refusal.what() << '\n';
    return 0;
  }
  std::cout << "launcher: an update is staged in " << staging
            << "; handing over to the watchdog and exiting\n";
  LauncherKit::HandOverToWatchdog(WatchdogOf(installDir), info, options);
  return 0;
}

}  // namespace SampleLauncher
