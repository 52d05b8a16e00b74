// The finalize benchmark: PatchSystem::FinalizePatchData::Finalize on staged
// trees of small files in nested folders, against the physical floor of the
// same job, measured in the same run on identically staged trees.
//
// The floor is what no implementation can do without: one walk of the staged
// tree on open directory handles, mkdirat once per destination folder,
// renameat once per file, and rmdir (unlinkat) once per emptied staged folder,
// the staged root and its record included. No path is built, no status is
// asked for, nothing is logged.
//
//   finalize_bench              1 000, 10 000 and 100 000 files, on /tmp and /dev/shm
//   finalize_bench --smoke      1 000 files, quickly (what CI runs)
//   finalize_bench --sizes 5000,20000 --repeat 3 --dirs /tmp
//   finalize_bench --breakdown  where the time of Finalize goes, at 10 000 files
//   finalize_bench --replace    the installation holds every file already: each one is replaced
//   finalize_bench --settled    the staged tree is on the disk before each call (sync, untimed),
//                               as a download that ended a while ago; else it was just written
//   finalize_bench --durable-floor the floor ends with one syncfs of the installation's file
//                               system, as a durable finalize must: the floor of a whole run
//   finalize_bench --as-watchdog  Finalize leaves the backups to the caller, as the watchdog
//                               does: the time is what the launcher's restart waits for, and
//                               the removal after the restart is shown on its own line
//
// The benchmark is Linux-only: the floor and the memory figures use POSIX
// calls and /proc directly.
//
// Logging is as in the watchdog: the default threshold (Debug, unless the
// environment says otherwise) and the file channel on, writing into the
// benchmark's temporary directory. The console channel writes to std::clog,
// that is standard error, which this process sends to /dev/null so that
// the terminal is not flooded; every line still costs its write and flush.
//
// Staging a tree is not timed: each measured call gets a freshly staged
// tree, and only the call itself is inside the clock. Peak resident memory
// is read per measured call from /proc/self/status (VmHWM), after resetting
// the high-water mark through /proc/self/clear_refs; where that reset is not
// available the figure is the process's peak so far, and the output says so.
//
// Times are wall-clock medians; the processor time of the process (user and
// system, std::clock) is shown beside them, because on a loaded machine it
// varies far less than the wall clock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/FinalizePreflight.h"
#if __has_include("MainLogic/Patcher/Finalization.h")
#include "MainLogic/Patcher/Finalization.h"
#endif
#include "bench/Floor.h"
#include "bench/StagedRun.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace {

struct Options {
  std::vector<int> sizes{1000, 10000, 100000};
  // The directories the trees are staged in: a disk and a tmpfs.
  std::vector<std::string> dirs{"/tmp", "/dev/shm"};
  // Measured calls of each kind per size; 0 picks by size.
  int repeat = 0;
  // Measure Finalize with parts of the logging switched off instead.
  bool breakdown = false;
  // The installation already holds every file of the update.
  bool replaceAll = false;
  bool settled = false;
  bool asWatchdog = false;
  bool durableFloor = false;
};

// Options::replaceAll, settled, asWatchdog and durableFloor of this run.
bool g_replaceAll = false;
bool g_settled = false;
bool g_asWatchdog = false;
bool g_durableFloor = false;

// The same benchmark builds on older code as the baseline of a comparison:
// the finalize as phases, the finalize with a callback and the caller
// removing the backups, and the code from before the undo journal, which
// removes everything itself.
#if __has_include("MainLogic/Patcher/Finalization.h")
#define FINALIZE_BENCH_PHASES 1
#elif __has_include("MainLogic/Patcher/FinalizeJournal.h")
#define FINALIZE_BENCH_CALLER_REMOVES 1
#endif

// Finalize as the run asks for it.
void RunFinalize(const fs::path& staging) {
#if defined(FINALIZE_BENCH_PHASES)
  if (!g_asWatchdog) {
    PatchSystem::FinalizePatchData::Finalize(staging);
    return;
  }
  // As the watchdog: up to the restart, then the sync and the mark.
  PatchSystem::Finalization finalization(staging);
  if (finalization.Prepare() == PatchSystem::Finalization::Prepared::Ready) {
    finalization.Apply();
    finalization.MakeDurable(PatchSystem::Finalization::IfNotDurable::Keep);
    finalization.MarkApplied();
  }
#elif defined(FINALIZE_BENCH_CALLER_REMOVES)
  PatchSystem::FinalizeOptions options;
  options.callerRemovesBackups = g_asWatchdog;
  PatchSystem::FinalizePatchData::Finalize(staging, options);
#else
  PatchSystem::FinalizePatchData::Finalize(staging);
#endif
}

// What the watchdog removes after the restart: nothing where Finalize
// removed it all.
void RemoveWhatIsLeft(const fs::path& staging) {
#if defined(FINALIZE_BENCH_PHASES)
  if (g_asWatchdog) PatchSystem::RemoveAppliedStagedDirectory(staging);
#elif defined(FINALIZE_BENCH_CALLER_REMOVES)
  boost::system::error_code error;
  PatchSystem::RemoveAppliedStagedDirectory(staging, error);
  if (error) throw boost::system::system_error(error, "removing " + staging.string());
#else
  (void)staging;
#endif
}

int RepeatFor(int files, const Options& options) {
  if (options.repeat > 0) return options.repeat;
  return files >= 100000 ? 3 : 5;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      options.sizes = {1000};
      options.repeat = 2;
    } else if (argument == "--replace") {
      options.replaceAll = true;
    } else if (argument == "--settled") {
      options.settled = true;
    } else if (argument == "--as-watchdog") {
      options.asWatchdog = true;
    } else if (argument == "--durable-floor") {
      options.durableFloor = true;
    } else if (argument == "--breakdown") {
      options.breakdown = true;
      options.sizes = {10000};
    } else if (argument == "--sizes" && i + 1 < argc) {
      options.sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');)
        options.sizes.push_back(std::stoi(item));
    } else if (argument == "--dirs" && i + 1 < argc) {
      options.dirs.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) options.dirs.push_back(item);
    } else if (argument == "--repeat" && i + 1 < argc) {
      options.repeat = std::stoi(argv[++i]);
    } else {
      throw std::invalid_argument(
          "usage: finalize_bench [--smoke | --breakdown] [--replace] [--settled] [--as-watchdog] "
          "[--durable-floor] "
          "[--sizes N,N,...] [--repeat N] [--dirs DIR,DIR,...]");
    }
  }
  for (int size : options.sizes) {
    if (size < kFilesPerFolder || size % kFilesPerFolder != 0) {
      throw std::invalid_argument("sizes must be multiples of 100");
    }
  }
  return options;
}

// --- Peak resident memory ---------------------------------------------------

// Resets the process's high-water mark of resident memory to the current
// resident size. Answers false where the system offers no reset.
bool ResetPeakResident() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return static_cast<bool>(clearRefs);
}

// The "VmHWM" figure of /proc/self/status in KiB, or -1 without one.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// --- Staged trees -------------------------------------------------------------

long CountFiles(const fs::path& dir) {
  long count = 0;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (fs::is_regular_file(it->status())) ++count;
  }
  return count;
}

std::uintmax_t DirectoryBytes(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  if (!fs::exists(dir)) return 0;
  for (fs::directory_iterator it(dir), end; it != end; ++it) {
    if (fs::is_regular_file(it->status())) bytes += fs::file_size(it->path());
  }
  return bytes;
}

// --- Measuring ------------------------------------------------------------------

struct Sample {
  double seconds = 0;
  double cpuSeconds = 0;
  long peakKiB = -1;
};

template <class Call>
Sample Measure(Call call) {
  ResetPeakResident();
  const std::clock_t cpuStart = std::clock();
  const auto start = std::chrono::steady_clock::now();
  call();
  const auto stop = std::chrono::steady_clock::now();
  const std::clock_t cpuStop = std::clock();
  Sample sample;
  sample.seconds = std::chrono::duration<double>(stop - start).count();
  sample.cpuSeconds = static_cast<double>(cpuStop - cpuStart) / CLOCKS_PER_SEC;
  sample.peakKiB = PeakResidentKiB();
  return sample;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Check(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("check failed: " + what);
}

// How the log is set up around one measured Finalize call: the threshold
// and which channels stay. The watchdog's own set-up is the first.
struct LogVariant {
  const char* name;
  std::int32_t threshold;
  bool console;
  bool debugger;
  bool file;
};

const LogVariant kWatchdogLogging{"as in the watchdog", LogSystem::LogLevel::Debug, true, true,
                                  true};

// Applies a variant for its lifetime: the channels are taken out of the log
// core's list by their position (console, debugger output, file, as Init
// makes them) and put back afterwards.
class ScopedLogVariant {
 public:
  explicit ScopedLogVariant(const LogVariant& variant)
      : channels_(LogSystem::g_logChannels), threshold_(LogSystem::g_logThreshold) {
    const bool keep[] = {variant.console, variant.debugger, variant.file};
    LogSystem::g_logChannels.clear();
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      if (i >= 3 || keep[i]) LogSystem::g_logChannels.push_back(channels_[i]);
    }
    LogSystem::g_logThreshold = variant.threshold;
  }
  ~ScopedLogVariant() {
    LogSystem::g_logChannels = channels_;
    LogSystem::g_logThreshold = threshold_;
  }
  ScopedLogVariant(const ScopedLogVariant&) = delete;
  ScopedLogVariant& operator=(const ScopedLogVariant&) = delete;

 private:
  std::vector<boost::shared_ptr<LogSystem::ILogChannel>> channels_;
  std::int32_t threshold_;
};

struct Timing {
  double seconds = 0;
  double cpuSeconds = 0;
  long peakKiB = -1;
};

struct SizeResult {
  int files = 0;
  int repeat = 0;
  Timing baseline;
  std::vector<Timing> finalize;  // one per variant
  double logBytesPerFile = 0;
  double preflightSeconds = 0;
  // --as-watchdog: the removal of what Finalize left, after the restart.
  Timing removal;
};

// Measures the baseline and Finalize under each variant `repeat` times on
// freshly staged trees of `files` files, in an order that changes from round
// to round so that a warm or cold cache favours no side.
SizeResult MeasureSize(const fs::path& workDir, const fs::path& logDir, int files, int repeat,
                       const std::vector<LogVariant>& variants) {
  const std::size_t kinds = variants.size() + 1;  // the last kind is the baseline
  std::vector<std::vector<double>> wall(kinds), cpu(kinds);
  std::vector<long> peak(kinds, -1);
  std::uintmax_t logBytes = 0;
  std::vector<double> removalWall, removalCpu;
  for (int round = 0; round < repeat; ++round) {
    for (std::size_t step = 0; step < kinds; ++step) {
      const std::size_t kind = (step + static_cast<std::size_t>(round)) % kinds;
      const bool baseline = kind == variants.size();
      const Run run = StageRun(workDir / "run", files, g_replaceAll);
      if (g_settled) ::sync();
      Sample sample;
      if (baseline) {
        sample = Measure([&] {
          Floor(run.staging, run.install, PatchSystem::kPatchRecordDir);
          if (g_durableFloor) SyncFileSystemOf(run.install);
        });
        Check(!fs::exists(run.staging), "the floor removes the staging directory");
      } else {
        const std::uintmax_t logBefore = DirectoryBytes(logDir);
        {
          ScopedLogVariant logging(variants[kind]);
          sample = Measure([&] { RunFinalize(run.staging); });
        }
        if (kind == 0) logBytes += DirectoryBytes(logDir) - logBefore;
        if (kind == 0) {
          const Sample removal = Measure([&] { RemoveWhatIsLeft(run.staging); });
          removalWall.push_back(removal.seconds);
          removalCpu.push_back(removal.cpuSeconds);
        }
        Check(!fs::exists(run.staging), "the staging directory is removed");
        Check(!fs::exists(run.install / "obsolete.dat"), "the delete list is applied");
      }
      wall[kind].push_back(sample.seconds);
      cpu[kind].push_back(sample.cpuSeconds);
      peak[kind] = std::max(peak[kind], sample.peakKiB);
      // The staged files and versions.xml, plus obsolete.dat for the floor.
      Check(CountFiles(run.install) == files + (baseline ? 2 : 1), "every file arrived");
      fs::remove_all(run.root);
    }
  }
  SizeResult result;
  result.files = files;
  result.repeat = repeat;
  for (std::size_t kind = 0; kind < kinds; ++kind) {
    Timing timing{Median(wall[kind]), Median(cpu[kind]), peak[kind]};
    if (kind == variants.size()) {
      result.baseline = timing;
    } else {
      result.finalize.push_back(timing);
    }
  }
  result.logBytesPerFile = static_cast<double>(logBytes) / repeat / files;
  result.removal = Timing{Median(removalWall), Median(removalCpu), -1};

  // The pre-flight check alone (part of every Finalize above), on the same
  // trees: what refusing an update that can't be applied whole costs.
  std::vector<double> preflight;
  for (int round = 0; round < repeat; ++round) {
    const Run run = StageRun(workDir / "run", files, g_replaceAll);
    const auto record = LoadObjectFromFile<PatchSystem::FinalizePatchData>(
        PatchSystem::PatchRecordPath(run.staging));
    preflight.push_back(
        Measure([&] { PatchSystem::CheckUpdateCanBeApplied(run.staging, record); }).seconds);
    fs::remove_all(run.root);
  }
  result.preflightSeconds = Median(preflight);
  return result;
}

std::string MiB(long kib) {
  if (kib < 0) return "n/a";
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << kib / 1024.0;
  return text.str();
}

std::string Fixed(double value, int precision) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(precision) << value;
  return text.str();
}

double PerFileMicroseconds(double seconds, int files) { return seconds * 1e6 / files; }

void PrintResults(const std::string& dir, const std::vector<SizeResult>& results) {
  std::cout << "\n"
            << dir
            << ": medians of the runs, wall clock (processor time in parentheses)\n\n"
               "| files | runs | floor ms | Finalize ms | ratio | floor us/file | Finalize "
               "us/file | over floor us/file | peak RSS floor MiB | peak RSS Finalize MiB | log "
               "bytes/file |\n"
               "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  for (const SizeResult& r : results) {
    const Timing& f = r.finalize.front();
    const Timing& b = r.baseline;
    std::cout << "| " << r.files << " | " << r.repeat << " | " << Fixed(b.seconds * 1000, 1) << " ("
              << Fixed(b.cpuSeconds * 1000, 0) << ") | " << Fixed(f.seconds * 1000, 1) << " ("
              << Fixed(f.cpuSeconds * 1000, 0) << ") | " << Fixed(f.seconds / b.seconds, 2) << " ("
              << Fixed(f.cpuSeconds / b.cpuSeconds, 2) << ") | "
              << Fixed(PerFileMicroseconds(b.seconds, r.files), 1) << " | "
              << Fixed(PerFileMicroseconds(f.seconds, r.files), 1) << " | "
              << Fixed(PerFileMicroseconds(f.seconds - b.seconds, r.files), 1) << " ("
              << Fixed(PerFileMicroseconds(f.cpuSeconds - b.cpuSeconds, r.files), 1) << ") | "
              << MiB(b.peakKiB) << " | " << MiB(f.peakKiB) << " | " << Fixed(r.logBytesPerFile, 0)
              << " |\n";
  }
  if (g_asWatchdog) {
    for (const SizeResult& r : results) {
      std::cout << r.files << " files: Finalize leaves the backups to the caller; their removal "
                << "after the restart takes " << Fixed(r.removal.seconds * 1000, 1) << " ms ("
                << Fixed(r.removal.cpuSeconds * 1000, 0) << ")\n";
    }
  }
  for (const SizeResult& r : results) {
    std::cout << r.files << " files: the pre-flight check within Finalize takes "
              << Fixed(r.preflightSeconds * 1000, 1) << " ms, "
              << Fixed(100 * r.preflightSeconds / r.baseline.seconds, 1) << " % of the floor\n";
  }
  std::cout << "\nThe ratio is Finalize / floor. Goals: 10 000 files within 2.5 (tmpfs) and 1.7 "
               "(disk), 100 000 within 2.0 and 1.5; peak memory flat.\n";
  if (results.size() > 1) {
    const long first = results.front().finalize.front().peakKiB;
    const long last = results.back().finalize.front().peakKiB;
    if (first > 0 && last > 0) {
      std::cout << "Peak memory of Finalize from " << results.front().files << " to "
                << results.back().files << " files: " << MiB(first) << " -> " << MiB(last)
                << " MiB\n";
    }
  }
}

void PrintBreakdown(const SizeResult& r, const std::vector<LogVariant>& variants) {
  std::cout << "\nWhere the time of Finalize goes at " << r.files << " files (medians of "
            << r.repeat
            << " runs; per file = (variant - floor) / files):\n\n"
               "| Finalize with | ms (cpu) | ratio to floor (cpu) | us per file over floor "
               "(cpu) |\n"
               "| --- | ---: | ---: | ---: |\n";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Timing& t = r.finalize[i];
    std::cout << "| " << variants[i].name << " | " << Fixed(t.seconds * 1000, 1) << " ("
              << Fixed(t.cpuSeconds * 1000, 0) << ") | " << Fixed(t.seconds / r.baseline.seconds, 2)
              << " (" << Fixed(t.cpuSeconds / r.baseline.cpuSeconds, 2) << ") | "
              << Fixed(PerFileMicroseconds(t.seconds - r.baseline.seconds, r.files), 1) << " ("
              << Fixed(PerFileMicroseconds(t.cpuSeconds - r.baseline.cpuSeconds, r.files), 1)
              << ") |\n";
  }
  std::cout << "| (the floor: walk, mkdirat, renameat, rmdir) | "
            << Fixed(r.baseline.seconds * 1000, 1) << " (" << Fixed(r.baseline.cpuSeconds * 1000, 0)
            << ") | 1.00 | 0 |\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
    g_replaceAll = options.replaceAll;
    g_settled = options.settled;
    g_asWatchdog = options.asWatchdog;
    g_durableFloor = options.durableFloor;
  } catch (const std::exception& e) {
    std::cout << e.what() << '\n';
    return 2;
  }

  // The console channel writes every line to standard error.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) {
    std::cout << "can't send standard error to /dev/null\n";
    return 1;
  }
  int status = 0;
  for (const std::string& dir : options.dirs) {
    if (!fs::is_directory(dir)) {
      std::cout << "\n" << dir << ": not a directory here, skipped\n";
      continue;
    }
    const fs::path workDir = fs::path(dir) / fs::unique_path("finalize_bench-%%%%-%%%%");
    try {
      fs::create_directories(workDir);
      // The program path decides where the log file goes: "../logs" beside
      // it, on the same file system as the trees, as in an installation.
      std::string programPath = (workDir / "bin" / "finalize_bench").string();
      char* logArgv[] = {programPath.data(), nullptr};
      LogSystem::Init(1, logArgv, "../logs/watchdog.txt");
      const fs::path logDir = workDir / "logs";
      const bool perCallPeak = ResetPeakResident();

      std::cout << "\nFinalize benchmark in " << workDir.string() << "\n"
                << "log threshold " << LogSystem::g_logThreshold << " (1 = Debug), file channel in "
                << logDir.string()
                << ",\nconsole channel (std::clog = standard error) sent to /dev/null\n"
                << "tree: " << kFilesPerFolder
                << " files of 64 bytes per folder, three folder levels; peak RSS "
                << (perCallPeak ? "per measured call (VmHWM reset before each)"
                                : "of the process so far (VmHWM; no reset available)")
                << (g_durableFloor ? "\nfloor: the moves, then one syncfs of the file system" : "")
                << std::endl;

      std::vector<LogVariant> variants{kWatchdogLogging};
      if (options.breakdown) {
        variants.push_back(
            {"no debugger output channel", LogSystem::LogLevel::Debug, true, false, true});
        variants.push_back({"file channel only", LogSystem::LogLevel::Debug, false, false, true});
        variants.push_back(
            {"lines built, no channel", LogSystem::LogLevel::Debug, false, false, false});
        variants.push_back({"threshold Message (no Debug line built)", LogSystem::LogLevel::Message,
                            true, true, true});
      }
      std::vector<SizeResult> results;
      for (int files : options.sizes) {
        std::cout << "measuring " << files << " files..." << std::endl;
        results.push_back(MeasureSize(workDir, logDir, files, RepeatFor(files, options), variants));
      }
      PrintResults(dir, results);
      if (options.breakdown) {
        for (const SizeResult& result : results) PrintBreakdown(result, variants);
      }
    } catch (...) {
      std::cout << "finalize_bench failed in " << dir << ": "
                << boost::current_exception_diagnostic_information() << '\n';
      status = 1;
    }
    boost::system::error_code ignored;
    fs::remove_all(workDir, ignored);
  }
  return status;
}
