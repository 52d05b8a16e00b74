// What a failed update leaves, with the real watchdog: every file operation
// of a small update (each rename, unlink, rmdir, mkdir, open, write and
// file-system sync below the test's directory, one at a time, in the order the watchdog makes
// them) is made to fail once by a preloaded library, with EIO, ENOSPC or
// EACCES in turn. After each run the installation must be either complete or
// exactly what it was (names, contents, modes, modification times); a
// failed run's Critical line must name the injected error in plain words
// (no source location, type name or dump), the result must give the same
// reason with the code of that error and the path concerned; and a rerun
// without the fault must complete the update. The same library also stops
// the watchdog just before any one of those operations, where the test
// kills it: a rerun must complete the update from whatever that left.
// And a rollback that meets a failure of its own: the update is made to
// fail at its last change, and each step of putting it back fails in turn;
// every other change must be put back, and the result must name what is
// left. Both ways of replacing a file are walked through: exchanging it
// with the staged one, and, as on a file system that can't exchange
// entries, setting it aside first.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/FaultShim.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/WatchdogCopy.h"
#include "support/WatchdogRuns.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

using Manifest = PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry>;

// Everything below `root` by relative path: kind, mode, bytes or link
// target, and for files the modification time in nanoseconds. Directories'
// own times are left out: adding and removing entries sets them.
std::map<std::string, std::string> Snapshot(const fs::path& root, bool withTimes) {
  std::map<std::string, std::string> entries;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    struct stat info;
    if (::lstat(it->path().c_str(), &info) != 0) throw std::runtime_error("lstat failed");
    std::ostringstream text;
    text << std::oct << (info.st_mode & 07777) << std::dec << ' ';
    if (S_ISLNK(info.st_mode)) {
      text << "link " << fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      text << "dir";
    } else {
      text << "file " << ReadFile(it->path());
      if (withTimes) text << " @" << info.st_mtim.tv_sec << '.' << info.st_mtim.tv_nsec;
    }
    entries[relative] = text.str();
  }
  return entries;
}

// The small update: replaced files (one read-only, one the launcher
// itself, two that swap contents), a kept file, new folders, a deleted file
// and a deleted folder, a file replaced by a folder and a folder replaced by
// a file, and "versions.xml".
struct Round {
  fs::path dir;
  fs::path install() const { return dir / "install"; }
  fs::path staging() const { return dir / "update"; }
  fs::path launcher() const { return install() / Platform::ExecutableFileName("launcher"); }

  void Stage() const {
    fs::create_directories(install());
    fs::copy_file(EXIT_ZERO_EXE, launcher());
    WriteFile(install() / "a.txt", "old a");
    WriteFile(install() / "b.txt", "kept b");
    WriteFile(install() / "ro.txt", "old read-only");
    fs::permissions(install() / "ro.txt", fs::owner_read | fs::group_read | fs::others_read);
    WriteFile(install() / "data" / "c.txt", "old c");
    WriteFile(install() / "data" / "d.txt", "deleted d");
    WriteFile(install() / "gone" / "g1.txt", "gone 1");
    WriteFile(install() / "gone" / "sub" / "g2.txt", "gone 2");
    WriteFile(install() / "docs", "docs was a file");
    WriteFile(install() / "tex" / "t1.txt", "tex was a folder");
    Manifest installed;
    installed.entries.push_back({"client", 1});
    SaveObjectToFile(install() / "versions.xml", installed, "manifest");

    fs::create_directories(staging());
    fs::copy_file(EXIT_ZERO_EXE, staging() / Platform::ExecutableFileName("launcher"));
    WriteFile(staging() / "a.txt", "new a");
    WriteFile(staging() / "ro.txt", "new read-only");
    WriteFile(staging() / "data" / "c.txt", "new c");
    WriteFile(staging() / "new" / "n1.txt", "new 1");
    WriteFile(staging() / "new" / "deep" / "n2.txt", "new 2");
    WriteFile(staging() / "docs" / "p.txt", "docs page");
    WriteFile(staging() / "tex", "tex is a file");
    // Two installed files that change contents, staged as second names of
    // each other's old file (as a launcher that links what it already has
    // might stage them): what is exchanged out is then the same file as one
    // still staged, and only its name tells a resumed run that it is done.
    WriteFile(install() / "x.txt", "old x");
    WriteFile(install() / "y.txt", "old y");
    fs::create_hard_link(install() / "y.txt", staging() / "x.txt");
    fs::create_hard_link(install() / "x.txt", staging() / "y.txt");
    PatchSystem::FinalizePatchData record;
    record.targetDirName = install().string();
    record.finalizeTo = install().string();
    record.forDelete = {"data/d.txt", "gone", "missing.txt"};
    record.versions.entries.push_back({"client", 2});
    record.versions.entries.push_back({"data", 1});
    LauncherKit::StagePatchRecord(staging(), record);
  }

  std::string Document() const {
    PatchSystem::WatchDogInfo info;
    info.sWatchDogDir = staging().string();
    info.parentProcess.execPath = launcher().string();
    info.parentProcess.workDir = dir.string();
    return LauncherKit::WatchDogInfoDocument(info);
  }
};

// What a launcher developer reads: no source location, no type or function
// name, no dump of a value.
void ExpectPlainWords(const std::string& text) {
  for (const char* internal :
       {"Throw in function", "Dynamic exception type", ".cpp", "::", "[", "dump:"}) {
    EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in: " << text;
  }
}

// The reason code of an injected error.
std::string CodeOfInjected(int error) {
  switch (error) {
    case ENOSPC:
      return "no-space";
    case EACCES:
      return "permission-denied";
    default:
      return "io-error";
  }
}

struct Fault {
  std::string kind;
  long at = 0;  // 0: none, only counted
  int error = 0;
  // Not 0: the watchdog is killed just before this file operation (counted
  // over every kind on a path, that is all but write and sync, from 1).
  long killAt = 0;
  // Not 0: this file operation (counted as for killAt) fails too, with
  // `error`.
  long alsoAt = 0;
  // Not empty: receives one line per file operation on a path, "number
  // kind path".
  fs::path trace{};
};

struct WatchdogRun : TestSupport::WatchdogRunEnd {
  std::map<std::string, long> counts;
  bool injected = false;
  // How many faults were injected.
  long injections = 0;
  // Something in the installation was changed before the fault.
  bool changedBeforeFault = false;
};

class Watchdog {
 public:
  explicit Watchdog(const fs::path& root)
      : copy_(TestSupport::SelfProgram().parent_path(), root), root_(root) {}

  // False: the file system seems to have no exchange of entries, so the
  // update sets aside every file it replaces.
  bool exchange = true;

  WatchdogRun Run(const Round& round, const Fault& fault) {
    const fs::path report = root_ / "report.txt";
    fs::remove(report);
    TestSupport::ChildOptions options = copy_.RunOptions(round.Document());
    options.setEnv = TestSupport::PreloadEnvironment(FAULT_SHIM);
    options.setEnv["FAULT_ROOT"] = round.dir.string();
    options.setEnv["FAULT_REPORT"] = report.string();
    options.setEnv["FAULT_WATCH"] = round.install().string();
    if (!exchange) options.setEnv["FAULT_NO_EXCHANGE"] = "1";
    if (fault.at > 0) {
      options.setEnv["FAULT_KIND"] = fault.kind;
      options.setEnv["FAULT_AT"] = std::to_string(fault.at);
      options.setEnv["FAULT_ERRNO"] = std::to_string(fault.error);
    }
    if (fault.alsoAt > 0) {
      options.setEnv["FAULT_ALSO_AT"] = std::to_string(fault.alsoAt);
      options.setEnv["FAULT_ERRNO"] = std::to_string(fault.error);
    }
    if (!fault.trace.empty()) {
      fs::remove(fault.trace);
      options.setEnv["FAULT_TRACE"] = fault.trace.string();
    }
    const fs::path stopped = root_ / "stopped";
    std::function<void(TestSupport::ChildProcess&)> untilKill;
    if (fault.killAt > 0) {
      TestSupport::StopBeforeOperation(options, fault.killAt, stopped);
      // A run that took another path ends by itself and is not killed.
      untilKill = [&stopped](TestSupport::ChildProcess& watchdog) {
        TestSupport::WaitUntilStopped(watchdog, stopped);
      };
    }
    WatchdogRun result;
    static_cast<TestSupport::WatchdogRunEnd&>(result) =
        TestSupport::RunWatchdogCopy(copy_, options, untilKill);
    std::istringstream counts(TestSupport::ReadTextFile(report));
    std::string kind;
    long count = 0;
    while (counts >> kind >> count) {
      if (kind == "injected") {
        result.injected = count != 0;
        result.injections = count;
      } else if (kind == "changed-before-fault") {
        result.changedBeforeFault = count != 0;
      } else {
        result.counts[kind] = count;
      }
    }
    return result;
  }

 private:
  TestSupport::WatchdogCopy copy_;
  fs::path root_;
};

class FaultInjection : public ::testing::Test {
 protected:
  // Makes every file operation of the update fail in turn, each in a fresh
  // round, and checks what each run leaves and that a rerun completes.
  void WalkEveryFault(Watchdog& watchdog);
  // Runs `walk` twice: where the file system exchanges entries, a replaced
  // file changes places with the staged one; elsewhere (as the fault
  // library makes it seem) it is set aside first.
  template <class Walk>
  void ForBothWaysOfReplacing(Watchdog& watchdog, Walk walk) {
    for (const bool exchange : {true, false}) {
      watchdog.exchange = exchange;
      const std::string way =
          exchange ? "exchanging replaced files" : "setting replaced files aside";
      SCOPED_TRACE(way);
      std::cout << "[          ] " << way << '\n';
      walk();
    }
  }
  // Makes the update fail at its last change, and each file operation of
  // putting it back fail in turn, each in a fresh round; checks what each
  // run leaves, what its result says, and that a rerun completes.
  void WalkEveryFailedUndo(Watchdog& watchdog);
  // Kills the watchdog before every file operation of the update in turn,
  // each in a fresh round, and checks that a rerun completes the update.
  void WalkEveryKill(Watchdog& watchdog);

  TestSupport::TempDir dir_;
};

void FaultInjection::WalkEveryFault(Watchdog& watchdog) {
  // The reference: counted, without a fault.
  const Round reference{dir_.path() / "reference"};
  reference.Stage();
  const WatchdogRun referenceRun = watchdog.Run(reference, Fault());
  ASSERT_EQ(referenceRun.exitCode, 0) << referenceRun.log;
  ASSERT_FALSE(fs::exists(reference.staging()));
  const auto complete = Snapshot(reference.install(), false);
  fs::remove_all(reference.dir);

  const int errors[] = {EIO, ENOSPC, EACCES};
  int runs = 0;
  int rolledBack = 0;
  int completed = 0;
  int leftForRerun = 0;
  int notDurable = 0;
  int beforeTheUpdate = 0;
  int notReached = 0;
  for (const char* kind : {"rename", "unlink", "rmdir", "mkdir", "open", "write", "sync"}) {
    const auto found = referenceRun.counts.find(kind);
    const long calls = found == referenceRun.counts.end() ? 0 : found->second;
    std::cout << "[          ] " << kind << ": " << calls << " calls\n";
    for (long at = 1; at <= calls; ++at) {
      const Fault fault{kind, at, errors[(at - 1) % 3]};
      const std::string errorText = std::strerror(fault.error);
      SCOPED_TRACE(std::string(kind) + " #" + std::to_string(at) + " fails with " + errorText);
      const Round round{dir_.path() / "round"};
      fs::remove_all(round.dir);
      round.Stage();
      const auto before = Snapshot(round.install(), true);

      const WatchdogRun run = watchdog.Run(round, fault);
      ++runs;
      if (!run.injected) {  // the run took another path before that call
        ++notReached;
        continue;
      }
      // The result the launcher reads: there whatever failed, never a
      // refusal (the update itself is sound), and true to the installation.
      const std::optional<RunResult::Result> result =
          RunResult::Read(RunResult::ResultFilePath(round.staging()));
      ASSERT_TRUE(result) << run.log;
      const std::string outcome = RunResult::OutcomeName(result->outcome);
      EXPECT_NE(result->outcome, RunResult::Outcome::Refused) << run.log;
      if (run.exitCode == 0) {
        ++completed;
        EXPECT_EQ(outcome, "applied");
        const auto after = Snapshot(round.install(), false);
        ASSERT_TRUE(after == complete)
            << TestSupport::SnapshotDifferences(complete, after) << run.log;
      } else {
        ASSERT_TRUE(TestSupport::IsCriticalExit(run.exitCode)) << run.exitCode << run.log;
        const std::size_t critical = run.log.find(" C: ");
        ASSERT_NE(critical, std::string::npos) << run.log;
        const std::string criticalLine =
            run.log.substr(critical + 4, run.log.find('\n', critical) - critical - 4);
        EXPECT_NE(criticalLine.find(errorText), std::string::npos)
            << "the Critical line does not name the injected error\n"
            << run.log.substr(critical);
        ExpectPlainWords(criticalLine);
        const std::optional<::RunResult::Result> result =
            ::RunResult::Read(::RunResult::ResultFilePath(round.staging()));
        ASSERT_TRUE(result) << run.log;
        EXPECT_EQ(result->reason, criticalLine);
        EXPECT_EQ(result->reasonCode, CodeOfInjected(fault.error)) << criticalLine;
        EXPECT_FALSE(result->path.empty()) << criticalLine;
        if (run.log.find("Putting the update back failed", critical) != std::string::npos) {
          ++leftForRerun;
          EXPECT_EQ(outcome, "partly-applied");
        } else if (run.log.find("could not be made durable", critical) != std::string::npos) {
          // The launcher was started on the update in place before the
          // sync failed: the update stays, its record kept for the rerun.
          ++notDurable;
          EXPECT_EQ(outcome, "partly-applied");
          const auto after = Snapshot(round.install(), false);
          ASSERT_TRUE(after == complete)
              << TestSupport::SnapshotDifferences(complete, after) << run.log;
        } else {
          const auto after = Snapshot(round.install(), true);
          ASSERT_TRUE(after == before)
              << "not the old installation:\n"
              << TestSupport::SnapshotDifferences(before, after) << run.log;
          EXPECT_FALSE(result->interrupted) << run.log;
          // Before the first change, the machine failed; after it, the
          // update was put back.
          if (run.changedBeforeFault) {
            ++rolledBack;
            EXPECT_EQ(outcome, "rolled-back") << run.log;
          } else {
            ++beforeTheUpdate;
            EXPECT_EQ(outcome, "failed-before-update") << run.log;
          }
        }
        const WatchdogRun rerun = watchdog.Run(round, Fault());
        ASSERT_EQ(rerun.exitCode, 0) << rerun.log;
        const auto after = Snapshot(round.install(), false);
        ASSERT_TRUE(after == complete)
            << TestSupport::SnapshotDifferences(complete, after) << rerun.log;
      }
      fs::remove_all(round.dir);
    }
  }
  std::cout << "[          ] " << runs << " runs with a fault: " << rolledBack << " rolled back, "
            << beforeTheUpdate << " failed before any change, " << completed << " completed, "
            << leftForRerun << " left for a rerun (putting back failed), " << notDurable
            << " in place but not made durable (the sync failed after the launcher started), "
            << notReached << " where the call was not reached; every rerun completed\n";
  EXPECT_GT(rolledBack, 0);
  EXPECT_GT(beforeTheUpdate, 0);
}

TEST_F(FaultInjection, EveryFailedOperationLeavesTheOldOrTheNewInstallationAndARerunCompletes) {
  Watchdog watchdog(dir_.path() / "wd");
  ForBothWaysOfReplacing(watchdog, [&] { WalkEveryFault(watchdog); });
}

// The value of `key` in the result file's text.
std::string ResultValue(const std::string& result, const std::string& key) {
  std::istringstream lines(result);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::string();
}

bool Below(const std::string& path, const fs::path& folder) {
  return path.rfind(folder.string() + "/", 0) == 0;
}

void FaultInjection::WalkEveryFailedUndo(Watchdog& watchdog) {
  const Round round{dir_.path() / "round"};
  const fs::path trace = dir_.path() / "trace.txt";
  const fs::path resultFile = round.dir / "update.watchdog-result";
  const std::string manifest = (round.install() / "versions.xml").string();
  // The last change: the rename of the new "versions.xml" into place.
  round.Stage();
  Fault traced;
  traced.trace = trace;
  const WatchdogRun reference = watchdog.Run(round, traced);
  ASSERT_EQ(reference.exitCode, 0) << reference.log;
  const auto complete = Snapshot(round.install(), false);
  long renames = 0;
  Fault lastChange{"rename", 0, EIO};
  for (const TestSupport::TracedOperation& line : TestSupport::ReadOperationTrace(trace)) {
    if (line.kind != "rename") continue;
    ++renames;
    if (line.path == manifest) lastChange.at = renames;
  }
  ASSERT_GT(lastChange.at, 0) << TestSupport::ReadTextFile(trace);

  // The steps of putting the update back, as a run that fails there makes
  // them: every operation on the installation and the staged directory
  // after the failed rename (the result file beside them is not one).
  fs::remove_all(round.dir);
  round.Stage();
  Fault probe = lastChange;
  probe.trace = trace;
  const WatchdogRun failed = watchdog.Run(round, probe);
  ASSERT_NE(failed.log.find("The update was rolled back"), std::string::npos) << failed.log;
  std::vector<long> undoSteps;
  bool afterFailure = false;
  for (const TestSupport::TracedOperation& line : TestSupport::ReadOperationTrace(trace)) {
    if (afterFailure && (Below(line.path, round.install()) || Below(line.path, round.staging()))) {
      undoSteps.push_back(line.number);
    }
    if (line.kind == "rename" && line.path == manifest) afterFailure = true;
  }
  ASSERT_FALSE(undoSteps.empty());
  std::cout << "[          ] " << undoSteps.size() << " file operations put the update back\n";

  int partly = 0;
  int rolledBack = 0;
  for (const long step : undoSteps) {
    SCOPED_TRACE("putting back fails at file operation #" + std::to_string(step));
    fs::remove_all(round.dir);
    round.Stage();
    const auto before = Snapshot(round.install(), true);
    Fault fault = lastChange;
    fault.alsoAt = step;
    const WatchdogRun run = watchdog.Run(round, fault);
    if (run.injections < 2) continue;  // the run took another path
    const std::string result = TestSupport::ReadTextFile(resultFile);
    const std::string outcome = ResultValue(result, "outcome");
    const std::string reason = ResultValue(result, "reason");
    if (outcome == "rolled-back") {
      // Only the removal of the journal failed, after every change was put back.
      ++rolledBack;
      const auto after = Snapshot(round.install(), true);
      ASSERT_TRUE(after == before) << TestSupport::SnapshotDifferences(before, after) << run.log;
    } else {
      ++partly;
      ASSERT_EQ(outcome, "partly-applied") << result << run.log;
      EXPECT_NE(run.log.find(" W: Can't put back \""), std::string::npos) << run.log;
      // Every change but the ones the result names is put back: whatever
      // differs from the old installation lies at or below a path it names.
      const auto after = Snapshot(round.install(), true);
      for (const auto& [path, entry] : before) {
        const auto found = after.find(path);
        if (found != after.end() && found->second == entry) continue;
        bool named = false;
        for (fs::path at = round.install() / path; !named && at != round.install();
             at = at.parent_path()) {
          named = reason.find("\"" + at.string() + "\"") != std::string::npos;
        }
        EXPECT_TRUE(named) << path << " differs, and the result does not name it:\n"
                           << reason << '\n'
                           << run.log;
      }
      // No promise that a rerun will do what it may not.
      EXPECT_EQ(reason.find("again completes the update."), std::string::npos) << reason;
      // The result's path is the first of them.
      const std::string path = ResultValue(result, "path");
      EXPECT_FALSE(path.empty()) << result;
      EXPECT_NE(reason.find("left in place: \"" + path + "\""), std::string::npos) << result;
    }
    // The journal describes what is left: a rerun completes the update.
    const WatchdogRun rerun = watchdog.Run(round, Fault());
    ASSERT_EQ(rerun.exitCode, 0) << run.log << "\n--- rerun:\n" << rerun.log;
    const auto after = Snapshot(round.install(), false);
    ASSERT_TRUE(after == complete)
        << TestSupport::SnapshotDifferences(complete, after) << run.log << "\n--- rerun:\n"
        << rerun.log;
  }
  fs::remove_all(round.dir);
  std::cout << "[          ] " << partly << " left partly applied with what is left named, "
            << rolledBack << " rolled back whole; every rerun completed\n";
  EXPECT_GT(partly, 0);
}

TEST_F(FaultInjection, ARollbackThatFailsOnceStillPutsBackEverythingElseAndNamesWhatIsLeft) {
  Watchdog watchdog(dir_.path() / "wd");
  ForBothWaysOfReplacing(watchdog, [&] { WalkEveryFailedUndo(watchdog); });
}

void FaultInjection::WalkEveryKill(Watchdog& watchdog) {
  const Round reference{dir_.path() / "reference"};
  reference.Stage();
  const WatchdogRun referenceRun = watchdog.Run(reference, Fault());
  ASSERT_EQ(referenceRun.exitCode, 0) << referenceRun.log;
  const auto complete = Snapshot(reference.install(), false);
  fs::remove_all(reference.dir);
  long operations = 0;
  for (const auto& [kind, count] : referenceRun.counts) {
    if (kind != "write" && kind != "sync") operations += count;
  }
  std::cout << "[          ] " << operations << " file operations\n";

  int killed = 0;
  for (long at = 1; at <= operations; ++at) {
    SCOPED_TRACE("killed before file operation #" + std::to_string(at));
    const Round round{dir_.path() / "round"};
    fs::remove_all(round.dir);
    round.Stage();
    Fault fault;
    fault.killAt = at;
    const WatchdogRun run = watchdog.Run(round, fault);
    if (!run.killed) continue;  // the run took another path before that call
    ++killed;
    const WatchdogRun rerun = watchdog.Run(round, Fault());
    ASSERT_EQ(rerun.exitCode, 0) << run.log << "\n--- rerun:\n" << rerun.log;
    // Whatever the killed run had done, the rerun starts the launcher again.
    ASSERT_NE(rerun.log.find(" m: Start parent process\n"), std::string::npos)
        << run.log << "\n--- rerun:\n"
        << rerun.log;
    const auto after = Snapshot(round.install(), false);
    ASSERT_TRUE(after == complete)
        << TestSupport::SnapshotDifferences(complete, after) << run.log << "\n--- rerun:\n"
        << rerun.log;
    fs::remove_all(round.dir);
  }
  std::cout << "[          ] killed " << killed << " times; every rerun completed the update\n";
  EXPECT_GT(killed, operations / 2);
}

TEST_F(FaultInjection, AWatchdogKilledBeforeAnyFileOperationIsCompletedByARerun) {
  Watchdog watchdog(dir_.path() / "wd");
  ForBothWaysOfReplacing(watchdog, [&] { WalkEveryKill(watchdog); });
}

}  // namespace
