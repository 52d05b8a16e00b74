// Crash safety of the watchdog, with the real executable: killed (SIGKILL)
// at a random moment while it finalizes a staged update of a few thousand
// files, and started again on the same staged directory, it must leave
// exactly the installation that an uninterrupted run leaves (same files,
// same bytes, same "versions.xml"), and at no moment may a file that belongs
// to the final installation be lost or truncated.
//
// Each round stages the same installation and update afresh, starts the
// watchdog, kills it, checks what the kill left, runs the watchdog again
// until it exits, and compares the installation with the one the reference
// run left. Where the tests' preloaded library is built (POSIX), the first
// rounds are chosen by construction: the reference run traces its file
// operations, each phase gets the list of operations that lie in it, and a
// seeded pick from each list in turn makes the watchdog stop itself just
// before that operation and be killed there; the test asserts the phase
// from the log, so every phase is covered in every run. The other rounds
// are random: killed after a random delay (spread over the windows of the
// finalize that the reference run shows in its log) or soon after its log
// reaches a given step.
//
// A kill inside the clean-up of the staged directory, also after its record
// is gone, is resumed: the rerun finds that the update was applied, finishes
// the clean-up, logs "FINALIZE IS DONE!" and restarts the launcher. A kill
// after the clean-up has removed the whole staged directory leaves nothing
// there to tell that an update was staged; the run's result beside it does
// (written before the first change, and again once the update is applied),
// and the rerun restarts the launcher without a finalize.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/FaultShim.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TreeSnapshot.h"
#include "support/WatchdogCopy.h"
#include "support/WatchdogRuns.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunSequence.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

using Manifest = PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry>;
// Relative paths with "/" separators on every platform.
using Files = std::map<std::string, std::string>;  // relative path -> content

// --- Files ------------------------------------------------------------------

bool IsFileWith(const fs::path& file, const std::string& content) {
  boost::system::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
  return ReadFile(file) == content;
}

// Everything below `dir`: a directory as "dir", a file as "file:" and its
// bytes, a link as "link:" and its target.
Files Snapshot(const fs::path& dir) {
  Files entries;
  for (const auto& [path, entry] : TestSupport::SnapshotTree(dir)) {
    switch (entry.kind) {
      case 'f':
      case 'r':
        entries[path] = "file:" + entry.value;
        break;
      case 'd':
        entries[path] = "dir";
        break;
      case 'l':
        entries[path] = "link:" + entry.value;
        break;
      default:
        entries[path] = "other";
    }
  }
  return entries;
}

// --- The staged update ------------------------------------------------------------

// Content that tells which file and which side it belongs to; most files are
// small, one in 97 is 64 KiB, so that a partial file would show.
std::string Content(const std::string& side, const std::string& path, int index) {
  std::string text = side + " " + path + "\n";
  const std::size_t size =
      index % 97 == 0 ? 64 * 1024 : 80 + static_cast<std::size_t>(index * 37 % 300);
  while (text.size() < size) text += side + " " + std::to_string(index) + " ";
  text.resize(size);
  return text;
}

Manifest Versions(std::initializer_list<std::pair<const char*, int>> entries) {
  Manifest manifest;
  for (const auto& [component, version] : entries) manifest.entries.push_back({component, version});
  return manifest;
}

// The installation before the update and the update, as files. The update
// changes every other data file, brings new folders, replaces a directory by
// a file and a file by a directory, and deletes a plugin directory whose
// names it populates again (so a resumed run that deleted again would lose
// moved files).
struct Update {
  Files installed;
  Files staged;
  std::set<std::string> forDelete;
  Manifest installedVersions = Versions({{"client", 1}, {"data", 3}, {"tools", 5}});
  Manifest patchVersions = Versions({{"client", 2}, {"data", 2}, {"plugins", 1}});

  Update() {
    int index = 0;
    auto install = [&](const fs::path& path) {
      installed[path.generic_string()] = Content("old", path.generic_string(), ++index);
    };
    auto stage = [&](const fs::path& path) {
      staged[path.generic_string()] = Content("new", path.generic_string(), ++index);
    };
    for (int folder = 0; folder < 10; ++folder) {
      for (int file = 0; file < 200; ++file) {
        const fs::path path = fs::path("data") / ("d" + std::to_string(folder)) /
                              ("f" + std::to_string(file) + ".dat");
        install(path);
        if (file % 2 == 0) stage(path);
      }
    }
    for (int level = 0; level < 8; ++level) {
      for (int map = 0; map < 100; ++map) {
        stage(fs::path("levels") / ("l" + std::to_string(level)) /
              ("m" + std::to_string(map) + ".map"));
      }
    }
    for (int texture = 0; texture < 50; ++texture) {
      install(fs::path("assets") / "textures" / ("t" + std::to_string(texture) + ".png"));
    }
    stage(fs::path("assets") / "textures");
    install("docs");
    for (int page = 0; page < 10; ++page) {
      stage(fs::path("docs") / ("p" + std::to_string(page) + ".txt"));
    }
    for (int plugin = 0; plugin < 200; ++plugin) {
      install(fs::path("plugins") / ("p" + std::to_string(plugin) + ".so"));
    }
    for (int plugin = 0; plugin < 100; ++plugin) {
      stage(fs::path("plugins") / ("p" + std::to_string(plugin) + ".so"));
    }
    for (int extra = 0; extra < 50; ++extra) {
      stage(fs::path("plugins") / "extra" / ("e" + std::to_string(extra) + ".so"));
    }
    for (int old = 0; old < 20; ++old)
      install(fs::path("obsolete") / ("o" + std::to_string(old) + ".txt"));
    install("readme-old.txt");
    for (int keep = 0; keep < 200; ++keep)
      install(fs::path("keep") / ("k" + std::to_string(keep) + ".txt"));
    forDelete = {"plugins", "obsolete", "readme-old.txt", "missing.txt"};
  }

  // The files of the installation after the update, versions.xml aside.
  Files Final() const {
    Files result = installed;
    auto eraseBelow = [&result](const std::string& name) {
      result.erase(name);
      const std::string prefix = name + "/";
      for (auto it = result.lower_bound(prefix);
           it != result.end() && it->first.rfind(prefix, 0) == 0;) {
        it = result.erase(it);
      }
    };
    for (const std::string& name : forDelete) eraseBelow(name);
    for (const auto& [path, content] : staged) {
      eraseBelow(path);  // a directory that the file replaces
      for (fs::path parent = fs::path(path).parent_path(); !parent.empty();
           parent = parent.parent_path()) {
        result.erase(parent.generic_string());  // a file that a directory replaces
      }
      result[path] = content;
    }
    return result;
  }
};

const Update& TheUpdate() {
  static const Update update;
  return update;
}

// One staged round: the installation in "install" (with the launcher, a
// copy of a program that only exits, as its executable), the update in
// "update".
struct Round {
  fs::path dir;
  fs::path install() const { return dir / "install"; }
  fs::path staging() const { return dir / "update"; }
  fs::path launcher() const { return install() / Platform::ExecutableFileName("launcher"); }

  void Stage() const {
    const Update& update = TheUpdate();
    fs::create_directories(install());
    fs::copy_file(EXIT_ZERO_EXE, launcher());
    for (const auto& [path, content] : update.installed) WriteFile(install() / path, content);
    SaveObjectToFile(install() / "versions.xml", update.installedVersions, "manifest");
    for (const auto& [path, content] : update.staged) WriteFile(staging() / path, content);
    PatchSystem::FinalizePatchData record;
    record.targetDirName = install().string();
    record.finalizeTo = install().string();
    record.forDelete = update.forDelete;
    record.versions = update.patchVersions;
    LauncherKit::StagePatchRecord(staging(), record);
  }

  std::string Document() const {
    PatchSystem::WatchDogInfo info;
    info.sWatchDogDir = staging().string();
    info.parentProcess.execPath = launcher().string();
    info.parentProcess.workDir = dir.string();
    info.parentProcess.arguments = {"--restarted-by-the-watchdog"};
    return LauncherKit::WatchDogInfoDocument(info);
  }
};

// --- Where the finalize is, from its log ----------------------------------------

enum class Phase { BeforeFinalize, Deleting, Moving, Manifest, Cleanup, AfterFinalize };

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::BeforeFinalize:
      return "before finalize";
    case Phase::Deleting:
      return "deleting";
    case Phase::Moving:
      return "moving";
    case Phase::Manifest:
      return "versions.xml";
    case Phase::Cleanup:
      return "clean-up";
    case Phase::AfterFinalize:
      return "after finalize";
  }
  return "?";
}

// The fixed text of a log template before its first argument.
std::string TextBeforeArgument(const std::string& logTemplate) {
  return logTemplate.substr(0, logTemplate.find("%s"));
}

// The fixed text of a log template after its last argument.
std::string TextAfterArgument(const std::string& logTemplate) {
  return logTemplate.substr(logTemplate.rfind("%s") + 2);
}

// What each phase-opening line holds, as it appears in the log file: a
// Message line, and the path of "versions.xml" in quotes.
const std::string kDeletingMarker = " m: " + TextBeforeArgument(PatchSystem::kLogDeleteFiles);
const std::string kMovingMarker = " m: " + TextBeforeArgument(PatchSystem::kLogMoveAll);
const std::string kManifestMarker = "\"" + TextAfterArgument(PatchSystem::kLogManifestFound);
const std::string kCleanupMarker = std::string(" m: ") + PatchSystem::kLogCleanup;
const std::string kDoneMarker = std::string(" m: ") + PatchSystem::kLogFinalizeDone;
const std::string kExitMarker = std::string(" m: ") + kLogExitWatchdog;

// The log lines that open each phase, in the order they are written.
const std::pair<const std::string*, Phase> kPhaseMarkers[] = {
    {&kDeletingMarker, Phase::Deleting},  {&kMovingMarker, Phase::Moving},
    {&kManifestMarker, Phase::Manifest},  {&kCleanupMarker, Phase::Cleanup},
    {&kDoneMarker, Phase::AfterFinalize},
};

// The phase the log shows last.
Phase LastPhase(const std::string& log) {
  Phase phase = Phase::BeforeFinalize;
  for (const auto& [marker, markerPhase] : kPhaseMarkers) {
    if (log.find(*marker) != std::string::npos) phase = markerPhase;
  }
  return phase;
}

// Milliseconds since midnight, local time, as the log lines show them.
std::int64_t NowOfDayMs() {
  return boost::posix_time::microsec_clock::local_time().time_of_day().total_milliseconds();
}

// The time of day of the first line that holds `text`, or -1.
std::int64_t LineTimeMs(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const std::size_t lineStart =
      log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::size_t time = log.find(") ", lineStart);
  if (time == std::string::npos || time + 14 > log.size()) return -1;
  const std::string stamp = log.substr(time + 2, 12);  // HH:MM:SS.mmm
  return ((std::stoll(stamp.substr(0, 2)) * 60 + std::stoll(stamp.substr(3, 2))) * 60 +
          std::stoll(stamp.substr(6, 2))) *
             1000 +
         std::stoll(stamp.substr(9, 3));
}

// --- Running the watchdog -------------------------------------------------------

using TestSupport::IsCriticalExit;

// When to kill a run: after a delay from its start, once its log holds a
// text for the `count`-th time (plus a short random delay), or, where the
// preloaded library of the tests is built, just before its `stopAt`-th file
// operation in the round's directory (it stops itself there).
struct KillPlan {
  std::chrono::microseconds delay{0};
  std::string logText;
  int count = 1;
  long stopAt = 0;
};

// A run, and the time of day it started at.
struct TimedRun : TestSupport::WatchdogRunEnd {
  std::int64_t startOfDayMs = 0;
};

// The watchdog of one test directory.
class Watchdog {
 public:
  explicit Watchdog(const fs::path& root)
      : copy_(TestSupport::SelfProgram().parent_path(), root), root_(root) {}

  fs::path logs() const { return copy_.logs(); }
  fs::path program() const { return copy_.program(); }

  // Starts the watchdog with `document` on its standard input; kills it as
  // `plan` says (no plan: waits until it exits).
  TimedRun Run(const std::string& document, const KillPlan* plan = nullptr,
               const std::map<std::string, std::string>& environment = {}) {
    TestSupport::ChildOptions options = copy_.RunOptions(document);
    options.setEnv = environment;
    const fs::path stopped = root_ / "stopped";
    if (plan != nullptr && plan->stopAt > 0)
      TestSupport::StopBeforeOperation(options, plan->stopAt, stopped);

    TimedRun result;
    result.startOfDayMs = NowOfDayMs();
    const auto start = std::chrono::steady_clock::now();
    std::function<void(TestSupport::ChildProcess&)> untilKill;
    if (plan != nullptr) {
      untilKill = [&](TestSupport::ChildProcess& watchdog) {
        if (plan->stopAt > 0) {
          TestSupport::WaitUntilStopped(watchdog, stopped);
        } else if (plan->logText.empty()) {
          std::this_thread::sleep_until(start + plan->delay);
        } else {
          WaitForLogText(watchdog, plan->logText, plan->count);
          std::this_thread::sleep_for(plan->delay);
        }
      };
    }
    static_cast<TestSupport::WatchdogRunEnd&>(result) =
        TestSupport::RunWatchdogCopy(copy_, options, untilKill);
    return result;
  }

  // Everything the watchdog logged in this run.
  std::string Log() const { return copy_.Log(); }

 private:
  // Polls the log until it holds `text` `count` times or the process ends.
  // Only what was added since the last look is read and searched.
  void WaitForLogText(TestSupport::ChildProcess& watchdog, const std::string& text,
                      int count) const {
    std::string log;
    std::size_t searchFrom = 0;
    int found = 0;
    while (true) {
      if (fs::exists(logs())) {
        for (fs::directory_iterator it(logs()), end; it != end; ++it) {
          std::ifstream in = FileStreams::OpenForReading(it->path(), std::ios::binary);
          in.seekg(static_cast<std::streamoff>(log.size()));
          std::ostringstream added;
          added << in.rdbuf();
          log += added.str();
        }
      }
      for (std::size_t at = log.find(text, searchFrom); at != std::string::npos;
           at = log.find(text, at + 1)) {
        if (++found == count) return;
        searchFrom = at + 1;
      }
      if (log.size() >= text.size())
        searchFrom = std::max(searchFrom, log.size() - text.size() + 1);
      if (!watchdog.Running()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  TestSupport::WatchdogCopy copy_;
  fs::path root_;
};

// --- Kill points chosen by construction ---------------------------------------------

// The phases that stopped rounds cover, in turn.
const Phase kStopPhases[] = {Phase::Deleting, Phase::Moving, Phase::Manifest, Phase::Cleanup,
                             Phase::AfterFinalize};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// For each phase, the operations of the traced run of `round` that a stop
// just before them interrupts in that phase (the phase's log line is
// written before its first operation): setting aside a name of the delete
// list; moving a plugin file in after at least one was moved (the delete
// list named plugins/, so a resumed run that deleted again would lose it);
// writing "versions.xml"; removing the staged tree and marking the record
// applied; and removing what is left after the launcher was started.
std::map<Phase, std::vector<long>> KillPoints(
    const std::vector<TestSupport::TracedOperation>& calls, const Round& round) {
  const std::string install = round.install().string();
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string plugins = install + sep + "plugins" + sep;
  const std::string versions = install + sep + "versions.xml";
  const std::string applied = (round.staging() / PatchSystem::kPatchRecordDir / "applied").string();
  std::map<Phase, std::vector<long>> points;
  long versionsWritten = 0;
  long appliedAt = 0;
  bool pluginMoved = false;
  for (const TestSupport::TracedOperation& call : calls) {
    if (call.kind == "rename") {
      if (call.path.find(sep + PatchSystem::kPatchRecordDir + sep + "backup" + sep + "deleted" +
                         sep) != std::string::npos) {
        points[Phase::Deleting].push_back(call.number);
      } else if (StartsWith(call.path, plugins)) {
        if (pluginMoved) points[Phase::Moving].push_back(call.number);
        pluginMoved = true;
      } else if (call.path == versions + ".new" || call.path == versions) {
        points[Phase::Manifest].push_back(call.number);
        if (call.path == versions) versionsWritten = call.number;
      } else if (call.path == applied) {
        appliedAt = call.number;
        points[Phase::Cleanup].push_back(call.number);
      }
      continue;
    }
    if (call.kind != "rmdir" && call.kind != "unlink") continue;
    if (appliedAt > 0) {
      points[Phase::AfterFinalize].push_back(call.number);
    } else if (versionsWritten > 0) {
      points[Phase::Cleanup].push_back(call.number);
    }
  }
  return points;
}

// --- The test ---------------------------------------------------------------------

// Every file of the final installation is, at this moment, complete in the
// installation or still complete in the staging directory; a file of the
// installation is never anything but its old or its new content, and
// "versions.xml" is the old or the final one. Returns the faults.
std::string CheckNothingLost(const Round& round, const Files& final, const std::string& oldVersions,
                             const std::string& finalVersions) {
  const Update& update = TheUpdate();
  std::ostringstream faults;
  for (const auto& [path, content] : final) {
    const fs::path installed = round.install() / path;
    if (IsFileWith(installed, content)) continue;
    if (!IsFileWith(round.staging() / path, content)) {
      faults << "  lost: " << path << '\n';
      continue;
    }
    boost::system::error_code error;
    if (fs::is_regular_file(fs::symlink_status(installed, error))) {
      const auto old = update.installed.find(path);
      if (old == update.installed.end() || ReadFile(installed) != old->second) {
        faults << "  neither old nor new: " << path << '\n';
      }
    }
  }
  const std::string versions = ReadFile(round.install() / "versions.xml");
  if (versions != oldVersions && versions != finalVersions) {
    faults << "  versions.xml is neither the old nor the final one (" << versions.size()
           << " bytes)\n";
  }
  return faults.str();
}

// The number of staged plugin files that are already in the installation.
int MovedPlugins(const Round& round) {
  int moved = 0;
  for (const auto& [path, content] : TheUpdate().staged) {
    if (path.rfind("plugins/", 0) == 0 && IsFileWith(round.install() / path, content)) ++moved;
  }
  return moved;
}

class CrashSafety : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_;
};

TEST_F(CrashSafety, KilledAndRestartedWatchdogLeavesTheUninterruptedResult) {
  const Update& update = TheUpdate();
  const Files final = update.Final();
  Watchdog watchdog(dir_.path() / "wd");

  // The reference: one uninterrupted run.
  const Round reference{dir_.path() / "reference"};
  reference.Stage();
  const std::string oldVersions = ReadFile(reference.install() / "versions.xml");
  // Where the preloaded library of the tests is built, the reference run
  // traces its file operations, and some rounds stop at one of them.
  std::map<std::string, std::string> traced;
  const fs::path trace = dir_.path() / "trace.txt";
#ifdef FAULT_SHIM
  traced = TestSupport::PreloadEnvironment(FAULT_SHIM);
  traced["FAULT_ROOT"] = reference.dir.string();
  traced["FAULT_TRACE"] = trace.string();
#endif
  const TimedRun referenceRun = watchdog.Run(reference.Document(), nullptr, traced);
  ASSERT_EQ(referenceRun.exitCode, 0) << referenceRun.log;
  ASSERT_FALSE(referenceRun.killed);
  ASSERT_FALSE(fs::exists(reference.staging()));
  const Files expected = Snapshot(reference.install());
  const std::string finalVersions = ReadFile(reference.install() / "versions.xml");
  {
    // The reference itself is what the update means.
    Files files;
    for (const auto& [path, entry] : expected) {
      if (entry.rfind("file:", 0) == 0 && path != Platform::ExecutableFileName("launcher") &&
          path != "versions.xml") {
        files[path] = entry.substr(5);
      }
    }
    ASSERT_TRUE(files == final) << TestSupport::SnapshotDifferences(final, files);
    Manifest versions;
    versions.InitFromFile(reference.install() / "versions.xml");
    std::vector<std::pair<std::string, int>> merged;
    for (const auto& entry : versions.entries) merged.emplace_back(entry.component, entry.version);
    ASSERT_EQ(merged, (std::vector<std::pair<std::string, int>>{
                          {"client", 2}, {"data", 3}, {"tools", 5}, {"plugins", 1}}));
  }
  std::map<Phase, std::vector<long>> killPoints;
  if (!traced.empty()) {
    killPoints = KillPoints(TestSupport::ReadOperationTrace(trace), reference);
    for (Phase phase : kStopPhases) {
      ASSERT_FALSE(killPoints[phase].empty())
          << "no operation of the reference run is in phase " << PhaseName(phase);
    }
  }
  fs::remove_all(reference.dir);

  // The windows of the reference run, in milliseconds from its start.
  auto at = [&](const std::string& text) {
    const std::int64_t time = LineTimeMs(referenceRun.log, text);
    EXPECT_GE(time, 0) << text;
    return std::max<std::int64_t>(0, time - referenceRun.startOfDayMs);
  };
  const std::int64_t deleting = at(kDeletingMarker);
  const std::int64_t moving = at(kMovingMarker);
  const std::int64_t manifest = at(kManifestMarker);
  const std::int64_t cleanup = at(kCleanupMarker);
  const std::int64_t done = at(kDoneMarker);
  const std::int64_t exit = at(kExitMarker);
  const std::vector<std::pair<std::int64_t, std::int64_t>> windows = {
      {deleting, moving}, {moving, manifest}, {manifest, cleanup}, {cleanup, done}, {0, exit}};
  // Log steps just before or inside each window, and how long after them
  // the kill may come (microseconds): the first name of the delete list
  // done, the second plugin file to move (so the first one has been moved),
  // the old "versions.xml" found (its new version is written within a
  // millisecond), the clean-up begun (the launcher has been started and the
  // update synced), the finalize done (what is left of the staged directory
  // is removed next).
  struct Step {
    std::string text;
    int count;
    int maxDelayUs;
  };
  auto steps = [](const Round& round) {
    const std::string movePlugin = " d: \t move \"" + (round.staging() / "plugins").string() +
                                   static_cast<char>(fs::path::preferred_separator);
    return std::vector<Step>{{" d: \tfile ", 1, 3000},
                             {movePlugin, 2, 3000},
                             {kManifestMarker, 1, 800},
                             {kCleanupMarker, 1, 3000},
                             {kDoneMarker, 1, 300}};
  };
  std::cout << "[          ] reference run: deleting at " << deleting << " ms, moving at " << moving
            << " ms, versions.xml at " << manifest << " ms, clean-up at " << cleanup
            << " ms, finalize done at " << done << " ms, exit at " << exit << " ms\n";

  unsigned seed = static_cast<unsigned>(std::random_device{}());
  if (const char* fixed = std::getenv("CRASH_SAFETY_SEED"))
    seed = static_cast<unsigned>(std::stoul(fixed));
  std::cout << "[          ] seed " << seed << " (set CRASH_SAFETY_SEED to repeat)\n";
  // Qt's generator, not a std::mt19937 of this file's own: with static
  // QtCore on mingw-w64 a second copy of the engine's code would be one that
  // QRandomGenerator (which QProcess uses to name its pipes) may be linked
  // against, and GCC compiled Qt's calls for its own copy's registers.
  QRandomGenerator random(seed);

  // CRASH_SAFETY_ROUNDS lowers the count where a round is slow: under Wine
  // a round's file work takes a minute, not a second.
  int roundCount = 30;
  if (const char* count = std::getenv("CRASH_SAFETY_ROUNDS")) roundCount = std::stoi(count);
  std::map<Phase, int> killedIn;
  int notKilled = 0;
  int recordGone = 0;
  int cleanupResumed = 0;
  int resumedAfterPluginsMoved = 0;
  std::map<std::string, int> leftovers;
  // The first rounds stop at an operation chosen from the seeded list of
  // each phase in turn, twice over: every phase is killed in every run.
  const int stopRounds = killPoints.empty() ? 0 : 2 * static_cast<int>(std::size(kStopPhases));
  for (int number = 0; number < stopRounds + roundCount; ++number) {
    const Round round{dir_.path() / ("round" + std::to_string(number))};
    round.Stage();

    KillPlan plan;
    std::ostringstream how;
    std::map<std::string, std::string> environment;
    std::optional<Phase> planned;
    const int randomNumber = number - stopRounds;
    if (number < stopRounds) {
      planned = kStopPhases[static_cast<std::size_t>(number) % std::size(kStopPhases)];
      const std::vector<long>& points = killPoints[*planned];
      plan.stopAt =
          points[static_cast<std::size_t>(random.bounded(static_cast<quint32>(points.size())))];
      environment = TestSupport::PreloadEnvironment(traced["LD_PRELOAD"]);
      environment["FAULT_ROOT"] = round.dir.string();
      how << "stopped before file operation #" << plan.stopAt << " (" << PhaseName(*planned) << ")";
    } else if (randomNumber % 2 == 0) {
      const auto roundSteps = steps(round);
      const Step& step = roundSteps[static_cast<std::size_t>(randomNumber / 2) % roundSteps.size()];
      plan.logText = step.text;
      plan.count = step.count;
      plan.delay =
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, step.maxDelayUs)(random));
      how << "killed " << plan.delay.count() << " us after log text #" << step.count << " \""
          << step.text << "\"";
    } else {
      const auto& [from, to] = windows[static_cast<std::size_t>(randomNumber / 2) % windows.size()];
      // Short windows are widened a little: the start of a process varies.
      const std::int64_t low = std::max<std::int64_t>(0, from - 2);
      const std::int64_t high = to + 2;
      plan.delay = std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(low * 1000, high * 1000)(random));
      how << "killed " << plan.delay.count() << " us after the start";
    }
    const TimedRun killedRun = watchdog.Run(round.Document(), &plan, environment);
    const Phase phase = LastPhase(killedRun.log);
    SCOPED_TRACE("round " + std::to_string(number) + ": " + how.str() +
                 ", last step: " + PhaseName(phase));
    if (planned) {
      ASSERT_TRUE(killedRun.killed) << killedRun.log;
      ASSERT_EQ(PhaseName(phase), std::string(PhaseName(*planned))) << killedRun.log;
    }
    if (!killedRun.killed) {
      // It finished first: nothing to resume, but the result must hold.
      ++notKilled;
      ASSERT_EQ(killedRun.exitCode, 0) << killedRun.log;
    } else {
      ++killedIn[phase];
      const std::string faults = CheckNothingLost(round, final, oldVersions, finalVersions);
      ASSERT_TRUE(faults.empty()) << "after the kill:\n" << faults;
      const bool pluginsMoved = MovedPlugins(round) > 0;
      for (const char* leftover : {"versions.xml.tmp", "versions.xml.new"}) {
        if (fs::exists(round.install() / leftover)) {
          ++leftovers[leftover];
          how << ", left " << leftover;
        }
      }

      const bool cleanupUnderway =
          fs::exists(round.staging()) && !fs::exists(LauncherKit::PatchRecordPath(round.staging()));
      const TimedRun rerun = watchdog.Run(round.Document());
      // Every rerun completes the job and starts the launcher again.
      ASSERT_EQ(rerun.exitCode, 0) << rerun.log;
      ASSERT_NE(rerun.log.find(" m: Start parent process\n"), std::string::npos) << rerun.log;
      ASSERT_FALSE(fs::exists(round.staging()));
      if (rerun.log.find(" m: FINALIZE IS DONE!") == std::string::npos) {
        // Only a staged directory that the clean-up removed completely is
        // known to be applied from the result alone.
        ASSERT_TRUE(phase == Phase::Cleanup || phase == Phase::AfterFinalize) << rerun.log;
        ASSERT_NE(rerun.log.find(" m: The update was applied by an earlier run"), std::string::npos)
            << rerun.log;
        ++recordGone;
      } else {
        if (cleanupUnderway) ++cleanupResumed;
        if (pluginsMoved && (phase == Phase::Moving || phase == Phase::Manifest))
          ++resumedAfterPluginsMoved;
      }
    }
    std::cout << "[          ] round " << number << ": " << how.str() << "; "
              << (killedRun.killed ? std::string("killed while ") + PhaseName(phase)
                                   : "finished first")
              << '\n';
    const Files actual = Snapshot(round.install());
    ASSERT_TRUE(actual == expected) << "the installation differs from the uninterrupted run's:\n"
                                    << TestSupport::SnapshotDifferences(expected, actual);
    fs::remove_all(round.dir);
  }

  std::cout << "[          ] " << stopRounds + roundCount << " rounds: ";
  for (const auto& [phase, count] : killedIn)
    std::cout << count << " killed " << PhaseName(phase) << ", ";
  std::cout << notKilled << " finished before the kill; " << recordGone
            << " reruns found the whole staged directory removed and the update applied by the "
               "result; "
            << cleanupResumed << " reruns finished a clean-up that had removed the record; "
            << resumedAfterPluginsMoved
            << " resumed a move after plugins/ files had been moved in (delete list not applied "
               "again); ";
  for (const auto& [leftover, count] : leftovers)
    std::cout << count << " left " << leftover << ", ";
  std::cout << "all reran to the uninterrupted result\n";
  // The delete list names a directory that the update populates again: a
  // resumed run must not delete the files that the first run moved there.
  EXPECT_GT(resumedAfterPluginsMoved, 0) << "no round resumed after plugins/ files were moved";
  if (stopRounds > 0) {
    for (Phase phase : kStopPhases)
      EXPECT_GT(killedIn[phase], 0) << "no round was killed while " << PhaseName(phase);
  }
}

}  // namespace
