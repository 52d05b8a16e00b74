// The finalize benchmark: PatchSystem::FinalizePatchData::Finalize on staged
// trees of small files in nested folders, against a baseline that only
// creates the same folders and renames the same files, measured in the same
// run on identically staged trees.
//
//   finalize_bench              1 000, 10 000 and 100 000 files
//   finalize_bench --smoke      1 000 files, quickly (what CI runs)
//   finalize_bench --sizes 5000,20000 --repeat 3
//   finalize_bench --breakdown  where the time of Finalize goes, at 10 000 files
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
#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace {

constexpr int kFilesPerFolder = 100;

struct Options {
  std::vector<int> sizes{1000, 10000, 100000};
  // Measured calls of each kind per size; 0 picks by size.
  int repeat = 0;
  // Measure Finalize with parts of the logging switched off instead.
  bool breakdown = false;
};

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
    } else if (argument == "--breakdown") {
      options.breakdown = true;
      options.sizes = {10000};
    } else if (argument == "--sizes" && i + 1 < argc) {
      options.sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');)
        options.sizes.push_back(std::stoi(item));
    } else if (argument == "--repeat" && i + 1 < argc) {
      options.repeat = std::stoi(argv[++i]);
    } else {
      throw std::invalid_argument(
          "usage: finalize_bench [--smoke | --breakdown] [--sizes N,N,...] [--repeat N]");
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

// The folder of the file `index`: three levels, 100 files per leaf folder,
// ten folders per level ("a0/b3/c7").
fs::path FolderOf(int index) {
  const int leaf = index / kFilesPerFolder;
  return fs::path("a" + std::to_string(leaf / 100)) / ("b" + std::to_string(leaf / 10 % 10)) /
         ("c" + std::to_string(leaf % 10));
}

void WriteFile(const fs::path& file, const std::string& content) {
  fs::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << content;
  if (!stream) throw std::runtime_error("can't write " + file.string());
}

// A run directory with an installation ("install": an older file the patch
// deletes and "versions.xml") and an update of `files` new small files staged
// in "staging" with its patch record. Written file by file; no list of the
// tree is held.
struct Run {
  fs::path root;
  fs::path install;
  fs::path staging;
};

Run StageRun(const fs::path& root, int files) {
  Run run{root, root / "install", root / "staging"};
  fs::remove_all(root);
  fs::create_directories(run.install);
  WriteFile(run.install / "obsolete.dat", "an older file that the update deletes\n");
  PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry> installed;
  installed.entries.push_back({"bench", 1});
  SaveObjectToFile(run.install / "versions.xml", installed, "manifest");

  const std::string content(64, 'x');
  fs::path folder;
  for (int i = 0; i < files; ++i) {
    if (i % kFilesPerFolder == 0) {
      folder = run.staging / FolderOf(i);
      fs::create_directories(folder);
    }
    WriteFile(folder / ("file" + std::to_string(i % kFilesPerFolder) + ".dat"), content);
  }

  PatchSystem::FinalizePatchData record;
  record.targetDirName = run.install.string();
  record.finalizeTo = run.install.string();
  record.forDelete = {"obsolete.dat"};
  record.versions.entries.push_back({"bench", 2});
  LauncherKit::StagePatchRecord(run.staging, record);
  return run;
}

// The baseline: the same folders created and the same files renamed into the
// same destination layout, with the same library, and nothing else.
void CreateFoldersAndRename(const fs::path& from, const fs::path& to, bool top) {
  fs::create_directory(to);
  for (fs::directory_iterator entry(from), end; entry != end; ++entry) {
    const fs::path& source = entry->path();
    if (top && source.filename() == PatchSystem::kPatchRecordDir) continue;
    const fs::path destination = to / source.filename();
    if (fs::is_directory(entry->status())) {
      CreateFoldersAndRename(source, destination, false);
    } else {
      fs::rename(source, destination);
    }
  }
}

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
  for (int round = 0; round < repeat; ++round) {
    for (std::size_t step = 0; step < kinds; ++step) {
      const std::size_t kind = (step + static_cast<std::size_t>(round)) % kinds;
      const bool baseline = kind == variants.size();
      const Run run = StageRun(workDir / "run", files);
      Sample sample;
      if (baseline) {
        sample = Measure([&] { CreateFoldersAndRename(run.staging, run.install, true); });
      } else {
        const std::uintmax_t logBefore = DirectoryBytes(logDir);
        {
          ScopedLogVariant logging(variants[kind]);
          sample = Measure([&] { PatchSystem::FinalizePatchData::Finalize(run.staging); });
        }
        if (kind == 0) logBytes += DirectoryBytes(logDir) - logBefore;
        Check(!fs::exists(run.staging), "the staging directory is removed");
        Check(!fs::exists(run.install / "obsolete.dat"), "the delete list is applied");
      }
      wall[kind].push_back(sample.seconds);
      cpu[kind].push_back(sample.cpuSeconds);
      peak[kind] = std::max(peak[kind], sample.peakKiB);
      // The staged files and versions.xml, plus obsolete.dat for the baseline.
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

void PrintResults(const std::vector<SizeResult>& results) {
  std::cout << "\n| files | runs | baseline ms (cpu) | Finalize ms (cpu) | ratio (cpu) | "
               "peak RSS baseline MiB | peak RSS Finalize MiB | log bytes/file |\n"
               "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  for (const SizeResult& r : results) {
    const Timing& f = r.finalize.front();
    std::cout << "| " << r.files << " | " << r.repeat << " | "
              << Fixed(r.baseline.seconds * 1000, 1) << " ("
              << Fixed(r.baseline.cpuSeconds * 1000, 0) << ") | " << Fixed(f.seconds * 1000, 1)
              << " (" << Fixed(f.cpuSeconds * 1000, 0) << ") | "
              << Fixed(f.seconds / r.baseline.seconds, 2) << " ("
              << Fixed(f.cpuSeconds / r.baseline.cpuSeconds, 2) << ") | " << MiB(r.baseline.peakKiB)
              << " | " << MiB(f.peakKiB) << " | " << Fixed(r.logBytesPerFile, 0) << " |\n";
  }
  std::cout
      << "\nTimes are medians of the runs (wall clock, processor time in parentheses); the "
         "ratio is Finalize / baseline.\nGoal: ratio <= 2.0 at 10 000 and 100 000 files, peak "
         "memory flat in the number of files.\n";
  for (const SizeResult& r : results) {
    if (r.files < 10000) continue;
    const double ratio = r.finalize.front().seconds / r.baseline.seconds;
    std::cout << r.files << " files: ratio " << Fixed(ratio, 2)
              << (ratio <= 2.0 ? " (goal met)\n" : " (goal missed)\n");
  }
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
            << " runs; per file = (variant - baseline) / files):\n\n"
               "| Finalize with | ms (cpu) | ratio to baseline (cpu) | us per file over baseline "
               "(cpu) |\n"
               "| --- | ---: | ---: | ---: |\n";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Timing& t = r.finalize[i];
    std::cout << "| " << variants[i].name << " | " << Fixed(t.seconds * 1000, 1) << " ("
              << Fixed(t.cpuSeconds * 1000, 0) << ") | " << Fixed(t.seconds / r.baseline.seconds, 2)
              << " (" << Fixed(t.cpuSeconds / r.baseline.cpuSeconds, 2) << ") | "
              << Fixed((t.seconds - r.baseline.seconds) * 1e6 / r.files, 1) << " ("
              << Fixed((t.cpuSeconds - r.baseline.cpuSeconds) * 1e6 / r.files, 1) << ") |\n";
  }
  std::cout << "| (baseline: create folders, rename files) | "
            << Fixed(r.baseline.seconds * 1000, 1) << " (" << Fixed(r.baseline.cpuSeconds * 1000, 0)
            << ") | 1.00 | 0 |\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cout << e.what() << '\n';
    return 2;
  }

  const fs::path workDir = fs::temp_directory_path() / fs::unique_path("finalize_bench-%%%%-%%%%");
  fs::create_directories(workDir);
  int status = 0;
  try {
    // The console channel writes every line to standard error.
    if (std::freopen("/dev/null", "w", stderr) == nullptr) {
      throw std::runtime_error("can't send standard error to /dev/null");
    }
    // The program path decides where the log file goes: "../logs" beside it.
    std::string programPath = (workDir / "bin" / "finalize_bench").string();
    char* logArgv[] = {programPath.data(), nullptr};
    LogSystem::Init(1, logArgv, "../logs/watchdog.txt");
    const fs::path logDir = workDir / "logs";
    const bool perCallPeak = ResetPeakResident();

    std::cout << "Finalize benchmark in " << workDir.string() << "\n"
              << "log threshold " << LogSystem::g_logThreshold << " (1 = Debug), file channel in "
              << logDir.string()
              << ",\nconsole channel (std::clog = standard error) sent to /dev/null\n"
              << "tree: " << kFilesPerFolder
              << " files of 64 bytes per folder, three folder levels; peak RSS "
              << (perCallPeak ? "per measured call (VmHWM reset before each)"
                              : "of the process so far (VmHWM; no reset available)")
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
    PrintResults(results);
    if (options.breakdown) PrintBreakdown(results.front(), variants);
  } catch (...) {
    std::cout << "finalize_bench failed: " << boost::current_exception_diagnostic_information()
              << '\n';
    status = 1;
  }
  boost::system::error_code ignored;
  fs::remove_all(workDir, ignored);
  return status;
}
