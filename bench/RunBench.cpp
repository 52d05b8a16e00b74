// A whole run of the watchdog, timed from outside: the time from its start
// to the start of the restarted launcher, for an update of 100 files whose
// launcher has already gone, against the floor of moving the same 100 files
// and against starting the launcher directly.
//
//   run_bench               15 runs
//   run_bench --runs 30
//   run_bench --watchdog <executable> --dir <new directory> --keep-log <file>
//                           another watchdog, a fixed directory, and the log
//                           of the last run kept (to compare two builds)
//   run_bench --files 1 --baseline <executable>
//                           an update of one file, each run paired with one
//                           of another watchdog (an earlier build), the two
//                           alternating which goes first
//   run_bench --payload-mib 64
//                           the update also brings a file of 64 MiB, written
//                           just before the run and not yet on the disk, as
//                           a launcher leaves what it has just downloaded
//
// The watchdog is a copy of the built one in the benchmark's directory (so
// that its log goes to "../logs" there); standard output and error go to
// /dev/null. The "launcher" is a copy of this program that writes the
// monotonic clock into a file as soon as it starts. The phases of a run are
// read from the time stamps of the watchdog's log (millisecond resolution).
// Linux only.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "bench/Floor.h"
#include "bench/StagedRun.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace {

// The number of staged files (--files).
int g_files = 100;

// The size of the extra staged file (--payload-mib), in bytes.
std::size_t g_payloadBytes = 0;

void WritePayload(const fs::path& staging) {
  if (g_payloadBytes == 0) return;
  std::ofstream file((staging / "payload.bin").string(), std::ios::binary);
  const std::string block(1 << 20, 'p');
  for (std::size_t written = 0; written < g_payloadBytes; written += block.size())
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
}

std::int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The restarted launcher: leaves the clock in `marker` and ends.
int RunRestarted(const char* marker) {
  const std::int64_t now = Nanoseconds(CLOCK_MONOTONIC);
  const std::string part = std::string(marker) + ".part";
  {
    std::ofstream file(part);
    file << now << '\n';
  }
  return std::rename(part.c_str(), marker) == 0 ? 0 : 1;
}

// Milliseconds since local midnight, as the log's time stamps count.
double LocalMillisecondsOfDay(std::int64_t realtimeNs) {
  const std::time_t seconds = static_cast<std::time_t>(realtimeNs / 1000000000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000.0 +
         (realtimeNs % 1000000000) / 1e6;
}

// The time stamps of the first line that starts with each of `starts`
// (message text after the tag), in milliseconds since midnight.
std::map<std::string, double> LogMarks(const fs::path& logDir,
                                       const std::vector<std::string>& starts) {
  std::map<std::string, double> marks;
  for (fs::directory_iterator it(logDir), end; it != end; ++it) {
    std::ifstream log(it->path().string());
    bool first = true;
    for (std::string line; std::getline(log, line);) {
      // "(main) HH:MM:SS.mmm t: message"
      if (line.rfind("(main) ", 0) != 0 || line.size() < 23) continue;
      const double ms = ((std::stoi(line.substr(7, 2)) * 60 + std::stoi(line.substr(10, 2))) * 60 +
                         std::stoi(line.substr(13, 2))) *
                            1000.0 +
                        std::stoi(line.substr(16, 3));
      const std::string message = line.substr(23);
      if (first) marks["(first line)"] = ms;
      first = false;
      for (const std::string& start : starts) {
        if (message.rfind(start, 0) == 0 && marks.count(start) == 0) marks[start] = ms;
      }
    }
  }
  return marks;
}

const std::vector<std::string> kSteps = {"Read watchdog info",    "Start waiting for processes",
                                         "There is no processes", "Finalize selfupdate files",
                                         "FINALIZE IS DONE!",     "Start parent process",
                                         "Remove tmp dir",        "Exit watchdog"};

struct RunTimes {
  double restartMs = 0;
  double exitMs = 0;
  // From the start to each log mark (and "(first line)"), in ms.
  std::map<std::string, double> marks;
};

pid_t Spawn(const fs::path& program, const std::vector<std::string>& arguments, int stdinFd) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (stdinFd >= 0) ::dup2(stdinFd, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return child;
}

std::int64_t WaitForMarker(const fs::path& marker) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(marker)) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("no restart");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::ifstream file(marker.string());
  std::int64_t ns = 0;
  file >> ns;
  return ns;
}

RunTimes MeasureWatchdogRun(const fs::path& dir, const fs::path& watchdog, const fs::path& launcher,
                            const fs::path& keepLog) {
  const fs::path logDir = dir / "logs";
  fs::remove_all(logDir);
  const fs::path marker = dir / "restarted";
  fs::remove(marker);
  const Run run = StageRun(dir / "run", g_files);
  WritePayload(run.staging);

  PatchSystem::WatchDogInfo info;
  info.sWatchDogDir = run.staging.string();
  info.parentProcess.execPath = launcher.string();
  info.parentProcess.workDir = run.install.string();
  info.parentProcess.arguments = {"--restarted", marker.string()};
  const std::string document = LauncherKit::WatchDogInfoDocument(info);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::int64_t realStart = Nanoseconds(CLOCK_REALTIME);
  const std::int64_t start = Nanoseconds(CLOCK_MONOTONIC);
  const pid_t watchdogPid = Spawn(watchdog, {}, pipeFds[0]);
  ::close(pipeFds[0]);
  if (::write(pipeFds[1], document.data(), document.size()) !=
      static_cast<ssize_t>(document.size())) {
    throw std::runtime_error("can't write the document");
  }
  ::close(pipeFds[1]);
  RunTimes times;
  times.restartMs = (WaitForMarker(marker) - start) / 1e6;
  int status = 0;
  ::waitpid(watchdogPid, &status, 0);
  times.exitMs = (Nanoseconds(CLOCK_MONOTONIC) - start) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("watchdog failed");
  if (fs::exists(run.staging)) throw std::runtime_error("staging left behind");
  const double startOfDay = LocalMillisecondsOfDay(realStart);
  for (const auto& mark : LogMarks(logDir, kSteps))
    times.marks[mark.first] = mark.second - startOfDay;
  if (!keepLog.empty()) {
    for (fs::directory_iterator it(logDir), end; it != end; ++it) {
      fs::copy_file(it->path(), keepLog, fs::copy_options::overwrite_existing);
    }
  }
  fs::remove_all(run.root);
  return times;
}

double MeasureFloor(const fs::path& dir) {
  const Run run = StageRun(dir / "run", g_files);
  const std::int64_t start = Nanoseconds(CLOCK_MONOTONIC);
  Floor(run.staging, run.install, PatchSystem::kPatchRecordDir);
  const double ms = (Nanoseconds(CLOCK_MONOTONIC) - start) / 1e6;
  fs::remove_all(run.root);
  return ms;
}

double MeasureDirectStart(const fs::path& dir, const fs::path& launcher) {
  const fs::path marker = dir / "restarted";
  fs::remove(marker);
  const std::int64_t start = Nanoseconds(CLOCK_MONOTONIC);
  const pid_t pid = Spawn(launcher, {"--restarted", marker.string()}, -1);
  const double ms = (WaitForMarker(marker) - start) / 1e6;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--restarted") == 0) return RunRestarted(argv[2]);
  int runs = 15;
  fs::path watchdogExe = WATCHDOG_EXE;
  fs::path dir = fs::temp_directory_path() / fs::unique_path("run_bench-%%%%-%%%%");
  fs::path keepLog;
  fs::path baselineExe;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--watchdog" && i + 1 < argc) {
      watchdogExe = argv[++i];
    } else if (argument == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (argument == "--keep-log" && i + 1 < argc) {
      keepLog = argv[++i];
    } else if (argument == "--files" && i + 1 < argc) {
      g_files = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--baseline" && i + 1 < argc) {
      baselineExe = argv[++i];
    } else if (argument == "--payload-mib" && i + 1 < argc) {
      g_payloadBytes = static_cast<std::size_t>(std::max(0, std::atoi(argv[++i]))) << 20;
    } else {
      std::cout << "usage: run_bench [--runs N] [--files N] [--watchdog EXE] [--baseline EXE] "
                   "[--dir DIR] [--keep-log FILE] [--payload-mib N]\n";
      return 2;
    }
  }
  int status = 0;
  try {
    fs::create_directories(dir / "bin");
    const fs::path watchdog = dir / "bin" / "watchdog";
    fs::copy_file(watchdogExe, watchdog);
    fs::permissions(watchdog, fs::add_perms | fs::owner_exe);
    const fs::path launcher = dir / "launcher";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), launcher);
    fs::permissions(launcher, fs::add_perms | fs::owner_exe);

    const fs::path baseline = dir / "baseline" / "bin" / "watchdog";
    if (!baselineExe.empty()) {
      fs::create_directories(baseline.parent_path());
      fs::copy_file(baselineExe, baseline);
      fs::permissions(baseline, fs::add_perms | fs::owner_exe);
    }
    std::vector<double> restart, exit, floor, direct, baselineRestart, baselineExit;
    std::map<std::string, std::vector<double>> marks, baselineMarks;
    for (int i = 0; i < runs; ++i) {
      // The pair's order alternates, so that neither build always meets
      // the disk that the other has just left busy.
      const auto runBaseline = [&] {
        if (baselineExe.empty()) return;
        const RunTimes times = MeasureWatchdogRun(dir / "baseline", baseline, launcher, fs::path());
        baselineRestart.push_back(times.restartMs);
        baselineExit.push_back(times.exitMs);
        for (const auto& mark : times.marks) baselineMarks[mark.first].push_back(mark.second);
      };
      if (i % 2 == 1) runBaseline();
      const RunTimes times = MeasureWatchdogRun(dir, watchdog, launcher, keepLog);
      restart.push_back(times.restartMs);
      exit.push_back(times.exitMs);
      for (const auto& mark : times.marks) marks[mark.first].push_back(mark.second);
      if (i % 2 == 0) runBaseline();
      floor.push_back(MeasureFloor(dir));
      direct.push_back(MeasureDirectStart(dir, launcher));
    }
    std::cout << "A whole run of the watchdog in " << dir.string() << ", " << g_files
              << " files, the launcher already gone; medians of " << runs << " runs\n\n"
              << "| | ms |\n| --- | ---: |\n"
              << "| start of the watchdog to start of the restarted launcher | "
              << Ms(Median(restart)) << " |\n"
              << "| start of the watchdog to its exit | " << Ms(Median(exit)) << " |\n";
    if (!baselineExe.empty()) {
      std::cout << "| baseline (" << baselineExe.string()
                << "): start of the watchdog to start of the restarted launcher | "
                << Ms(Median(baselineRestart)) << " |\n"
                << "| baseline: start of the watchdog to its exit | " << Ms(Median(baselineExit))
                << " |\n";
    }
    std::cout << "| floor: moving the same " << g_files << " files | " << Ms(Median(floor))
              << " |\n"
              << "| starting the launcher directly (fork, exec, its first line) | "
              << Ms(Median(direct)) << " |\n"
              << "\nFrom the watchdog's start to the first log line of each step (log time "
                 "stamps, ms resolution):\n\n| step | ms |"
              << (baselineExe.empty() ? "" : " baseline ms |") << "\n| --- | ---: |"
              << (baselineExe.empty() ? "" : " ---: |") << "\n";
    std::vector<std::string> order = {"(first line)"};
    order.insert(order.end(), kSteps.begin(), kSteps.end());
    for (const std::string& step : order) {
      if (marks.count(step) == 0) continue;
      std::cout << "| " << step << " | " << Ms(Median(marks[step])) << " |";
      if (baselineMarks.count(step) != 0)
        std::cout << " " << Ms(Median(baselineMarks[step])) << " |";
      std::cout << "\n";
    }
  } catch (...) {
    std::cout << "run_bench failed: " << boost::current_exception_diagnostic_information() << '\n';
    status = 1;
  }
  boost::system::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
