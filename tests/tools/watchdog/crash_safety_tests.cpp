// Crash safety of the watchdog, with the real executable: killed (SIGKILL)
// at a random moment while it finalizes a staged update of a few thousand
// files, and started again on the same staged directory, it must leave
// exactly the installation that an uninterrupted run leaves (same files,
// same bytes, same "versions.xml"), and at no moment may a file that belongs
// to the final installation be lost or truncated.
//
// Each round stages the same installation and update afresh, starts the
// watchdog, kills it either after a random delay (spread over the windows of
// the finalize that an uninterrupted reference run shows in its log) or as
// soon as its log reaches a given step, checks what the kill left, runs the
// watchdog again until it exits, and compares the installation with the one
// the reference run left.
//
// A kill inside the clean-up of the staged directory, also after its record
// is gone, is resumed: the rerun finds that the update was applied, finishes
// the clean-up, logs "FINALIZE IS DONE!" and restarts the launcher. A rerun
// may fail in one way only: when the kill came after the clean-up had
// removed everything in the staged directory, there is nothing left to tell
// that an update was ever staged there, and the rerun stops with "The patch record
// ... does not exist" (exit code -42, status 214 on POSIX) although the installation is
// complete. Such rounds are accepted when the installation is complete, and
// counted.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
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

#include "MainLogic/Misc/Conversions.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunSequence.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

// The directory of this test binary; the watchdog is built beside it.
fs::path g_binDir;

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

// The differences of two snapshots, a few of them, for a failure message.
std::string Differences(const Files& expected, const Files& actual) {
  std::ostringstream text;
  int shown = 0;
  for (const auto& [path, entry] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      text << "  missing: " << path << '\n';
    } else if (found->second != entry) {
      text << "  different: " << path << " (" << found->second.size() << " bytes instead of "
           << entry.size() << ")\n";
    } else {
      continue;
    }
    if (++shown == 10) return text.str() + "  ...\n";
  }
  for (const auto& [path, entry] : actual) {
    if (expected.count(path) != 0) continue;
    text << "  unexpected: " << path << '\n';
    if (++shown == 10) return text.str() + "  ...\n";
  }
  return text.str();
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

// When to kill a run: after a delay from its start, or once its log holds a
// text for the `count`-th time (plus a short random delay).
struct KillPlan {
  std::chrono::microseconds delay{0};
  std::string logText;
  int count = 1;
};

struct RunResult {
  bool killed = false;  // it was still running when it was killed
  int exitCode = -1;
  std::string log;
  std::int64_t startOfDayMs = 0;
};

// The watchdog of one test directory. A kill is ChildProcess::Kill (SIGKILL
// on POSIX, TerminateProcess on Windows), so the watchdog gets no chance to
// clean up or to flush.

// Whether a process that was sent the kill ended by it. POSIX reports the
// signal (a crash exit to QProcess). On Windows the killed process ends with
// the exit code that QProcess gives TerminateProcess (0xF291), which QProcess
// also reports as a crash; Wine keeps only its low byte, which QProcess then
// reports as a normal exit with a code that the watchdog itself never ends
// with (it ends with 0 or -42).
bool EndedByKill(const TestSupport::ChildResult& end, bool killSent) {
  if (end.crashed) return true;
  return killSent && end.exitCode != 0 && !IsCriticalExit(end.exitCode);
}

class Watchdog {
 public:
  explicit Watchdog(const fs::path& root) : root_(root) {
    // The program path decides where the log goes ("../logs" beside it):
    // a copy in this test's directory keeps the log here (a copy, not a
    // link: links are not made everywhere, Wine makes none).
    fs::create_directories(bin());
    fs::copy_file(g_binDir / Platform::ExecutableFileName("watchdog"), program());
    fs::create_directories(tmp());
  }

  fs::path logs() const { return root_ / "logs"; }
  fs::path program() const { return bin() / Platform::ExecutableFileName("watchdog"); }

  // Starts the watchdog with `document` on its standard input; kills it as
  // `plan` says (no plan: waits until it exits).
  RunResult Run(const std::string& document, const KillPlan* plan = nullptr) {
    ClearLogs();
    TestSupport::ChildOptions options;
    options.unsetEnv = {"TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS"};
    // A temporary directory of the test's own (the lock's files lie in the
    // runtime directory that this program has of its own).
    options.tempDir = tmp();
    // Its console channel writes every line; nobody reads them here.
    options.discardOutput = true;
    options.input = document;

    RunResult result;
    bool killSent = false;
    result.startOfDayMs = NowOfDayMs();
    const auto start = std::chrono::steady_clock::now();
    TestSupport::ChildProcess watchdog(program(), options);
    if (!watchdog.Started()) throw std::runtime_error("the watchdog did not start");

    if (plan != nullptr) {
      if (plan->logText.empty()) {
        std::this_thread::sleep_until(start + plan->delay);
      } else {
        WaitForLogText(watchdog, plan->logText, plan->count);
        std::this_thread::sleep_for(plan->delay);
      }
      if (watchdog.Running()) {
        watchdog.Kill();
        killSent = true;
      }
    }
    const TestSupport::ChildResult end = watchdog.Finish(120000);
    if (end.timedOut) throw std::runtime_error("the watchdog did not end within two minutes");
    result.exitCode = end.exitCode;
    result.killed = EndedByKill(end, killSent);
    result.log = Log();
    return result;
  }

  // Everything the watchdog logged in this run.
  std::string Log() const {
    std::string text;
    if (!fs::exists(logs())) return text;
    for (fs::directory_iterator it(logs()), end; it != end; ++it)
      text += TestSupport::ReadTextFile(it->path());
    return text;
  }

 private:
  fs::path bin() const { return root_ / "bin"; }
  fs::path tmp() const { return root_ / "tmp"; }

  // Each run starts a new log file, but two runs within one second share
  // one: the old logs go, so that the log is this run's alone.
  void ClearLogs() const {
    if (!fs::exists(logs())) return;
    for (fs::directory_iterator it(logs()), end; it != end; ++it) fs::remove(it->path());
  }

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

  fs::path root_;
};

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
  const RunResult referenceRun = watchdog.Run(reference.Document());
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
    ASSERT_TRUE(files == final) << Differences(final, files);
    Manifest versions;
    versions.InitFromFile(reference.install() / "versions.xml");
    std::vector<std::pair<std::string, int>> merged;
    for (const auto& entry : versions.entries) merged.emplace_back(entry.component, entry.version);
    ASSERT_EQ(merged, (std::vector<std::pair<std::string, int>>{
                          {"client", 2}, {"data", 3}, {"tools", 5}, {"plugins", 1}}));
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
  // millisecond), the clean-up begun.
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
                             {kCleanupMarker, 1, 3000}};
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
  int roundCount = 40;
  if (const char* count = std::getenv("CRASH_SAFETY_ROUNDS")) roundCount = std::stoi(count);
  std::map<Phase, int> killedIn;
  int notKilled = 0;
  int recordGone = 0;
  int cleanupResumed = 0;
  int resumedAfterPluginsMoved = 0;
  std::map<std::string, int> leftovers;
  for (int number = 0; number < roundCount; ++number) {
    const Round round{dir_.path() / ("round" + std::to_string(number))};
    round.Stage();

    KillPlan plan;
    std::ostringstream how;
    if (number % 2 == 0) {
      const auto roundSteps = steps(round);
      const Step& step = roundSteps[static_cast<std::size_t>(number / 2) % roundSteps.size()];
      plan.logText = step.text;
      plan.count = step.count;
      plan.delay =
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, step.maxDelayUs)(random));
      how << "killed " << plan.delay.count() << " us after log text #" << step.count << " \""
          << step.text << "\"";
    } else {
      const auto& [from, to] = windows[static_cast<std::size_t>(number / 2) % windows.size()];
      // Short windows are widened a little: the start of a process varies.
      const std::int64_t low = std::max<std::int64_t>(0, from - 2);
      const std::int64_t high = to + 2;
      plan.delay = std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(low * 1000, high * 1000)(random));
      how << "killed " << plan.delay.count() << " us after the start";
    }
    const RunResult killedRun = watchdog.Run(round.Document(), &plan);
    const Phase phase = LastPhase(killedRun.log);
    SCOPED_TRACE("round " + std::to_string(number) + ": " + how.str() +
                 ", last step: " + PhaseName(phase));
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
      const RunResult rerun = watchdog.Run(round.Document());
      if (rerun.exitCode != 0) {
        // Only a staged directory that the clean-up removed completely may
        // make the rerun fail: the record could not be read, so the
        // destination in the message is empty.
        ASSERT_TRUE(phase == Phase::Cleanup || phase == Phase::AfterFinalize)
            << "rerun exit code " << rerun.exitCode << "\n"
            << rerun.log;
        ASSERT_TRUE(IsCriticalExit(rerun.exitCode)) << rerun.exitCode << "\n" << rerun.log;
        ASSERT_NE(rerun.log.find(" FAILED."), std::string::npos) << rerun.log;
        ASSERT_NE(rerun.log.find("\" to  FAILED."), std::string::npos) << rerun.log;
        ASSERT_NE(rerun.log.find("\" does not exist"), std::string::npos) << rerun.log;
        // Gone, or emptied by the removal's last step but one.
        ASSERT_TRUE(!fs::exists(round.staging()) || fs::is_empty(round.staging()));
        ++recordGone;
      } else {
        ASSERT_NE(rerun.log.find(" m: FINALIZE IS DONE!"), std::string::npos) << rerun.log;
        if (cleanupUnderway) ++cleanupResumed;
        ASSERT_FALSE(fs::exists(round.staging()));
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
                                    << Differences(expected, actual);
    fs::remove_all(round.dir);
  }

  std::cout << "[          ] " << roundCount << " rounds: ";
  for (const auto& [phase, count] : killedIn)
    std::cout << count << " killed " << PhaseName(phase) << ", ";
  std::cout << notKilled << " finished before the kill; " << recordGone
            << " reruns failed with exit code -42 because the clean-up had already removed the "
               "whole staged directory (installation complete); "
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
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  g_binDir = fs::path(FromQString(QCoreApplication::applicationDirPath()));
  return RUN_ALL_TESTS();
}
