// The demo of a whole self-update, from a staged update to the launcher that
// comes back updated.
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/Executable.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/sample_launcher/SampleLauncher.h"

namespace fs = boost::filesystem;

namespace SampleLauncher {

namespace {

using Manifest = PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry>;

// Binary mode keeps "\n" a single byte on Windows too; ReadText reads the same way, so RunDemo can
// compare a file's whole content with a literal.
void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  FileStreams::OpenForWriting(file, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const fs::path& file) {
  std::ostringstream text;
  text << FileStreams::OpenForReading(file, std::ios::binary).rdbuf();
  return text.str();
}

Manifest MakeManifest(std::initializer_list<std::pair<const char*, int>> versions) {
  Manifest manifest;
  for (const auto& [component, version] : versions)
    manifest.entries.push_back({component, version});
  return manifest;
}

// The installation's data files with their first line, and its versions.
void PrintInstallation(const fs::path& install) {
  for (fs::recursive_directory_iterator it(install), end; it != end; ++it) {
    const fs::path relative = fs::relative(it->path(), install);
    // The first part of the relative path decides: what the launcher, the watchdog and the update
    // bookkeeping own at the top level is left out. A skipped directory is not entered either, so
    // its contents never come up here.
    const std::string top = relative.begin()->string();
    if (top == "watchdog" || top == "logs" || top == LauncherOf(install).filename().string() ||
        top == "launcher-runs.txt" || top == "versions.xml" || top == "update_tmp" ||
        top == "update_tmp.watchdog-result" || top == "update_tmp.watchdog-lock") {
      if (fs::is_directory(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(it->status())) continue;
    std::istringstream content(ReadText(it->path()));
    std::string firstLine;
    std::getline(content, firstLine);
    std::cout << "    " << relative.string() << ": " << firstLine << '\n';
  }
  Manifest manifest;
  manifest.InitFromFile(install / "versions.xml");
  std::cout << "    versions.xml:";
  for (const auto& entry : manifest.entries)
    std::cout << ' ' << entry.component << ' ' << entry.version;
  std::cout << '\n';
}

// RunDemo counts only after the first launcher has ended, which adds its line to the runs file
// early in its run.
int CountLines(const fs::path& file) {
  std::ifstream in = FileStreams::OpenForReading(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace

int RunDemo(const fs::path& binDir, const fs::path& demoDir) {
  // QCoreApplication keeps references to argc and argv, so both are locals that outlive it.
  int argc = 1;
  char name[] = "demo";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  const fs::path install = demoDir / "install";
  // Everything in demoDir is deleted. An old launcher-runs.txt must not survive, since the checks
  // below count its lines from zero.
  fs::remove_all(demoDir);
  fs::create_directories(install / "watchdog");
  fs::copy_file(binDir / Platform::ExecutableFileName("sample_launcher"), LauncherOf(install));
  fs::copy_file(binDir / Platform::ExecutableFileName("watchdog"), WatchdogOf(install));

  WriteText(install / "data" / "readme.txt", "Example data, version 1\n");
  WriteText(install / "data" / "settings.cfg", "volume=7\n");
  WriteText(install / "data" / "old-level.dat", "a level the update removes\n");
  // The launcher records the "client" version from this file at each start, so its line says 1
  // before the update and 2 after it.
  SaveObjectToFile(install / "versions.xml", MakeManifest({{"client", 1}, {"data", 1}}),
                   "manifest");

  // The update, as the launcher would have downloaded and staged it.
  const fs::path staging = StagingOf(install);
  // Paths under the staging directory mirror those of the installation: readme.txt takes the place
  // of the installed one, while the "levels" folders are new. settings.cfg is not staged, so it
  // should come through unchanged.
  WriteText(staging / "data" / "readme.txt", "Example data, version 3\n");
  WriteText(staging / "levels" / "forest" / "level-2.dat", "a new level in a new folder\n");
  WriteText(staging / "levels" / "forest" / "music" / "theme.ogg", "new music\n");
  PatchSystem::FinalizePatchData record;
  record.targetDirName = install.string();
  record.finalizeTo = install.string();
  record.forDelete = {(fs::path("data") / "old-level.dat").string()};
  record.versions = MakeManifest({{"client", 2}, {"data", 3}, {"levels", 1}});
  // This comes after the last staged file: with no manifest in the options, the kit writes one of
  // the tree as it stands now, and the watchdog refuses what changes afterwards.
  LauncherKit::StagePatchRecord(staging, record);

  std::cout << "Installation in " << install.string() << ", before the update:\n";
  PrintInstallation(install);
  std::cout << "Staged update in " << staging.string() << ":\n";
  for (fs::recursive_directory_iterator it(staging), end; it != end; ++it) {
    if (fs::is_regular_file(it->status()))
      std::cout << "    " << fs::relative(it->path(), staging).string() << '\n';
  }
  std::cout << '\n';

  // The launcher writes to the same output, so std::endl flushes this line before the launcher's
  // own text can appear.
  std::cout << "Starting the launcher with the arguments [--profile] [Player One]" << std::endl;
  QProcess launcher;
  // The watchdog inherits the launcher's streams; its lines are shown from
  // its log file below instead of in the middle of this report.
  launcher.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  launcher.setStandardErrorFile(QProcess::nullDevice());
  // The launcher records its working directory and arguments, so its second line in the runs file
  // shows whether the restart kept this directory and the argument with a space in it.
  launcher.setWorkingDirectory(ToQString(demoDir.string()));
  launcher.start(ToQString(LauncherOf(install).string()), {"--profile", "Player One"});
  // Exit code 0 alone does not prove a hand-over, because the launcher also returns 0 when it runs
  // on without the update. In that case the wait below runs out and the final check fails.
  if (!launcher.waitForFinished(30000) || launcher.exitCode() != 0) {
    std::cout << "The launcher did not hand over.\n";
    return 1;
  }

  // The watchdog restarts the launcher, which adds its second line.
  const fs::path runs = RunsFileOf(install);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both conditions are needed: a launcher restarted after a failure adds its second line too, but
  // the staging directory is then still there. When the 60 seconds are up, the report is printed
  // all the same.
  while ((CountLines(runs) < 2 || fs::exists(staging)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::cout << "\nAfter the update:\n";
  PrintInstallation(install);
  std::cout << "\nLauncher starts (" << runs.string() << "):\n" << ReadText(runs);
  if (fs::exists(install / "logs")) {
    for (const auto& entry : fs::directory_iterator(install / "logs"))
      std::cout << "\nThe watchdog's log, " << entry.path().string() << ":\n"
                << ReadText(entry.path());
  }
  // Exactly two starts count as success: the one made here and the watchdog's restart. A third
  // line, from a further restart, fails the demo even if the files are right.
  const bool ok = CountLines(runs) == 2 && !fs::exists(staging) &&
                  !fs::exists(install / "data" / "old-level.dat") &&
                  ReadText(install / "data" / "readme.txt") == "Example data, version 3\n";
  std::cout << (ok ? "\nThe launcher came back updated.\n" : "\nThe update did not complete.\n");
  return ok ? 0 : 1;
}

}  // namespace SampleLauncher
