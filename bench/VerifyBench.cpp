// The update check's benchmark, in one run against baselines measured in
// the same run on the same files:
//
// 1. Reading and hashing: Verify::VerifyStagedUpdate over an update of
//    large files (default 1 000 files of 1 MiB, 1 GiB in all) against
//    `openssl dgst -sha256` over the same files, both with the files in the
//    page cache (an untimed first read puts them there). The check must cost
//    at most 1.2 times the tool.
// 2. Many small files: the time from the start of the finalize until the
//    launcher could start (the end of Finalization::Apply) for an update of
//    small files (default 100 000) with the manifest that the stage writes,
//    against the same update without one. The check must add at most 20 %.
//
// Peak resident memory (VmHWM) is shown after the first part; for the second,
// what the finalize of each variant and the check alone added to what was
// resident before them: it must not grow with the files' sizes, and the
// check must not add what grows with their number.
//
//   verify_bench [--dir /tmp] [--large 1000] [--small 100000] [--repeat 3]
//
// Exit status 0 when both limits hold, 1 otherwise. Linux only.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <malloc.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/Finalization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Verify/UpdateManifest.h"
#include "MainLogic/Verify/UpdateVerification.h"
#include "bench/StagedRun.h"

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long StatusKiB(const char* field) {
  const std::size_t length = std::strlen(field);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, length, field) == 0) return std::stol(line.substr(length));
  }
  return -1;
}

long PeakKiB() { return StatusKiB("VmHWM:"); }

// What staging left freed but resident goes back to the system, and the
// peak of resident memory (VmHWM) starts again from what is resident now,
// so that the next peak, less the figure returned, is what runs in between
// added to it.
long ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5\n";
  return StatusKiB("VmRSS:");
}

// `count` files of 1 MiB each in 10 folders, each with other bytes.
void WriteLargeUpdate(const fs::path& dir, int count) {
  std::string block(1 << 20, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (char& c : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  for (int i = 0; i < count; ++i) {
    const fs::path folder = dir / ("f" + std::to_string(i % 10));
    fs::create_directories(folder);
    block[0] = static_cast<char>(i);
    block[1] = static_cast<char>(i >> 8);
    std::ofstream out((folder / ("file" + std::to_string(i) + ".bin")).string(), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

bool LargeFiles(const fs::path& root, int count, int repeat) {
  const fs::path dir = root / "large";
  fs::remove_all(dir);
  WriteLargeUpdate(dir, count);
  // The first read, untimed, writes the manifest and fills the page cache.
  const std::string text = Verify::FormatManifest(Verify::ManifestOfTree(dir, {}, {}));
  const fs::path manifest = root / "large.manifest";
  std::ofstream(manifest.string(), std::ios::binary) << text;
  const std::string command = "cd '" + dir.string() + "' && openssl dgst -sha256 f*/* >/dev/null";
  std::vector<double> tool, ours;
  for (int round = 0; round < repeat; ++round) {
    Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl dgst failed");
    tool.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    Verify::VerifyStagedUpdate(dir, PatchSystem::FinalizePatchData(), {}, {manifest, fs::path()});
    ours.push_back(Seconds(Clock::now() - start));
  }
  const double ratio = Median(ours) / Median(tool);
  std::printf(
      "%d files of 1 MiB: openssl dgst -sha256 %.3f s, the check %.3f s: %.2fx "
      "(limit 1.20x) %s\n",
      count, Median(tool), Median(ours), ratio, ratio <= 1.2 ? "ok" : "OVER");
  std::printf("  peak resident memory so far: %ld KiB\n", PeakKiB());
  std::fflush(stdout);
  fs::remove_all(dir);
  return ratio <= 1.2;
}

// The time until the launcher could start, for a freshly staged update of
// `count` small files, with or without its manifest; the peak of resident
// memory during the finalize in `*peakKiB`.
double UntilInPlace(const fs::path& root, int count, bool withManifest, long* peakKiB) {
  const Run run = StageRun(root, count);
  if (!withManifest) fs::remove(Verify::StagedDocuments(run.staging).manifest);
  const long before = ResetPeak();
  const Clock::time_point start = Clock::now();
  PatchSystem::Finalization finalization(run.staging);
  finalization.Prepare();
  finalization.Apply();
  const Clock::time_point inPlace = Clock::now();
  finalization.MakeDurable(PatchSystem::Finalization::IfNotDurable::Keep);
  if (finalization.MarkApplied()) finalization.RemoveStagedDirectory();
  *peakKiB = PeakKiB() - before;
  return Seconds(inPlace - start);
}

// The time of the check alone on a freshly staged update of `count` small
// files (what the finalize's pre-flight spends on it); the peak of resident
// memory during it in `*peakKiB`.
double CheckAlone(const fs::path& root, int count, long* peakKiB) {
  const Run run = StageRun(root, count);
  const auto record =
      LoadObjectFromFile<PatchSystem::FinalizePatchData>(PatchSystem::PatchRecordPath(run.staging));
  const long before = ResetPeak();
  const Clock::time_point start = Clock::now();
  Verify::VerifyStagedUpdate(run.staging, record, {}, Verify::StagedDocuments(run.staging));
  const double seconds = Seconds(Clock::now() - start);
  *peakKiB = PeakKiB() - before;
  return seconds;
}

bool SmallFiles(const fs::path& root, int count, int repeat) {
  std::vector<double> without, with, alone;
  long peakWithout = 0, peakWith = 0;
  for (int round = 0; round < repeat; ++round) {
    long peak = 0;
    without.push_back(UntilInPlace(root / "small", count, false, &peak));
    peakWithout = std::max(peakWithout, peak);
    with.push_back(UntilInPlace(root / "small", count, true, &peak));
    peakWith = std::max(peakWith, peak);
  }
  long peakAlone = 0;
  for (int round = 0; round < repeat; ++round) {
    long peak = 0;
    alone.push_back(CheckAlone(root / "small", count, &peak));
    peakAlone = std::max(peakAlone, peak);
  }
  const double added = Median(with) / Median(without) - 1;
  std::printf(
      "%d small files: until the launcher could start %.3f s without the check, "
      "%.3f s with it: +%.0f %% (limit +20 %%) %s\n",
      count, Median(without), Median(with), added * 100, added <= 0.2 ? "ok" : "OVER");
  std::printf(
      "  resident memory the finalize added at its peak: %ld KiB without the check, %ld KiB with "
      "it\n",
      peakWithout, peakWith);
  std::printf("  the check alone: %.3f s, resident memory it added at its peak: %ld KiB\n",
              Median(alone), peakAlone);
  std::fflush(stdout);
  fs::remove_all(root / "small");
  return added <= 0.2;
}

}  // namespace

int main(int argc, char* argv[]) {
  fs::path dir = fs::temp_directory_path();
  int large = 1000, small = 100000, repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--dir")
      dir = argv[i + 1];
    else if (option == "--large")
      large = std::atoi(argv[i + 1]);
    else if (option == "--small")
      small = std::atoi(argv[i + 1]);
    else if (option == "--repeat")
      repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  // Logging as in the watchdog, into "../logs" beside the program path it
  // is given, in the benchmark's directory; the console channel's standard
  // error goes to the null device.
  const fs::path root = dir / fs::unique_path("verify_bench-%%%%-%%%%");
  fs::create_directories(root);
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 2;
  std::string programPath = (root / "bin" / "verify_bench").string();
  char* logArgv[] = {programPath.data(), nullptr};
  LogSystem::Init(1, logArgv, "../logs/watchdog.txt");
  try {
    const bool largeOk = LargeFiles(root, large, repeat);
    const bool smallOk = SmallFiles(root, small, repeat);
    fs::remove_all(root);
    return largeOk && smallOk ? 0 : 1;
  } catch (...) {
    std::printf("failed: %s\n", boost::current_exception_diagnostic_information().c_str());
    fs::remove_all(root);
    return 2;
  }
}
