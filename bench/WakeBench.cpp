// How long the wait for the launcher's exit takes to notice it: the time from
// the moment a process running the watched executable ends to the moment
// Process::WaitForFinished returns, which is when the watchdog takes its next
// step.
//
//   wake_bench              20 rounds
//   wake_bench --rounds 50
//
// Each round starts a copy of this program as the "launcher" (a copy, so that
// its image is a file of its own), which runs for a while that changes from
// round to round, writes the monotonic clock to a pipe and exits. The wait
// starts right after the launcher, with the watchdog's limit of 30 seconds;
// its return is read from the same clock. The launcher's run times are
// spread over a whole poll interval, so that a wait that only polls shows
// its average delay. Linux only; logging is not set up, so nothing is
// written.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Process/WaitForFinished.h"

namespace fs = boost::filesystem;

namespace {

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The launcher: runs for `milliseconds`, tells the clock through `fd` and
// ends.
int RunLauncher(int milliseconds, int fd) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  const std::int64_t now = MonotonicNanoseconds();
  if (::write(fd, &now, sizeof now) != static_cast<ssize_t>(sizeof now)) return 1;
  ::_exit(0);
}

struct Round {
  double latencyMs;
  double launcherMs;
};

Round MeasureRound(const fs::path& image, int launcherMs) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::string ms = std::to_string(launcherMs);
    const std::string fd = std::to_string(pipeFds[1]);
    ::execl(image.c_str(), image.c_str(), "--launcher", ms.c_str(), fd.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The launcher must be running its image before the wait starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::int64_t started = MonotonicNanoseconds();
  Process::WaitParams params(image);
  params.timeLimit = boost::posix_time::seconds(30);
  Process::WaitForFinished(params);
  const std::int64_t returned = MonotonicNanoseconds();
  std::int64_t ended = 0;
  if (::read(pipeFds[0], &ended, sizeof ended) != static_cast<ssize_t>(sizeof ended)) {
    throw std::runtime_error("the launcher did not report its end");
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return Round{(returned - ended) / 1e6, (ended - started) / 1e6};
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--launcher") == 0) {
    return RunLauncher(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  int rounds = 20;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::max(1, std::atoi(argv[2]));
  } else if (argc != 1) {
    std::cout << "usage: wake_bench [--rounds N]\n";
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("wake_bench-%%%%-%%%%");
  int status = 0;
  try {
    fs::create_directories(dir);
    const fs::path image = dir / "launcher";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), image);
    fs::permissions(image, fs::add_perms | fs::owner_exe);
    std::vector<double> latencies;
    std::cout << "| round | launcher ran ms | exit to next step ms |\n| ---: | ---: | ---: |\n";
    for (int round = 0; round < rounds; ++round) {
      // Spread over 100 ms to 600 ms: every phase of a half-second poll.
      const int launcherMs = 100 + (round * 500 / rounds + round * 37) % 500;
      const Round r = MeasureRound(image, launcherMs);
      latencies.push_back(r.latencyMs);
      std::cout << "| " << round + 1 << " | " << std::fixed << std::setprecision(1) << r.launcherMs
                << " | " << std::setprecision(2) << r.latencyMs << " |" << std::endl;
    }
    double sum = 0;
    for (double latency : latencies) sum += latency;
    std::cout << std::fixed << std::setprecision(2) << "\nFrom the launcher's exit to the wait's "
              << "return, " << rounds << " rounds: median " << Percentile(latencies, 0.5)
              << " ms, mean " << sum / rounds << " ms, 90th percentile "
              << Percentile(latencies, 0.9) << " ms, max "
              << *std::max_element(latencies.begin(), latencies.end()) << " ms\n";
  } catch (...) {
    std::cout << "wake_bench failed: " << boost::current_exception_diagnostic_information() << '\n';
    status = 1;
  }
  boost::system::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
