// A launcher that updates itself through the watchdog, built against the
// installed launcher kit.
//
//   example_launcher --stage <version>   stages an update to <version>
//   example_launcher [arguments...]      runs: appends a line to runs.txt
//                                        beside itself and, when an update
//                                        is pending, hands over and exits;
//                                        when the last attempt failed, it
//                                        says why (docs/next-start.md)
//
// Everything lives beside the executable: version.txt (what the update
// changes), update_tmp/ (the staged update) and watchdog/ (the watchdog).
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QDir>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace {

fs::path Here() { return fs::path(QCoreApplication::applicationDirPath().toUtf8().toStdString()); }

std::string ReadLine(const fs::path& file) {
  fs::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The update: a new version.txt, a new file, the removal of obsolete.txt,
// and the component version it brings.
void Stage(const std::string& version) {
  const fs::path install = Here();
  const fs::path staging = install / "update_tmp";
  fs::create_directories(staging / "data");
  fs::ofstream(staging / "version.txt") << version << '\n';
  fs::ofstream(staging / "data" / "added.txt") << "added by version " << version << '\n';

  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = install.string();
  record.forDelete = {"obsolete.txt"};
  record.versions.entries.push_back({"example", std::stoi(version)});
  LauncherKit::StagePatchRecord(staging, record);
}

int Run() {
  const fs::path install = Here();
  PatchSystem::WatchDogInfo info;  // this very process: executable, directory, arguments
  {
    fs::ofstream runs(install / "runs.txt", std::ios::app);
    runs << "version " << ReadLine(install / "version.txt") << " in "
         << QDir::currentPath().toUtf8().toStdString() << " with";
    for (const std::string& argument : info.parentProcess.arguments)
      runs << " [" << argument << ']';
    runs << '\n';
  }
  const fs::path staging = install / "update_tmp";
  const LauncherKit::UpdateStatus status = LauncherKit::QueryUpdateStatus(staging);
  if (status.state == LauncherKit::UpdateStatus::State::NothingPending) return 0;
  if (status.state == LauncherKit::UpdateStatus::State::LastAttemptFailed) {
    std::cerr << "example_launcher: the update could not be applied: " << status.lastResult->reason
              << '\n';
    // A refusal stays one until the update is staged again; a partial
    // update is finished at once; other failures are tried again at a later
    // start, not in the one the watchdog made after the failure.
    const RunResult::Outcome outcome = status.lastResult->outcome;
    if (outcome == RunResult::Outcome::Refused) return 0;
    if (outcome != RunResult::Outcome::PartlyApplied &&
        qEnvironmentVariableIsSet(RunResult::kOutcomeVariable))
      return 0;
  }
  info.sWatchDogDir = staging.string();
  LauncherKit::HandOverToWatchdog(install / "watchdog" / WATCHDOG_PROGRAM, info);
  return 0;  // at once: the watchdog waits for this process to end
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  try {
    if (argc == 3 && std::strcmp(argv[1], "--stage") == 0) {
      Stage(argv[2]);
      return 0;
    }
    return Run();
  } catch (const std::exception& error) {
    std::cerr << "example_launcher: " << error.what() << '\n';
    return 1;
  }
}
