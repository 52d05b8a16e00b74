// Waiting for one process, known by its number, to end.
#include <chrono>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/WaitForFinished.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Platform/ProcessWatch.h"

namespace pt = boost::posix_time;

namespace Process {

// Checks the watch in slices of at most a minute until the process ends or the limit is used up.
// Time comes from the steady clock, so setting the system clock neither shortens nor stretches the
// wait.
pt::time_duration WaitForProcessEnd(std::int64_t pid, const pt::time_duration& timeLimit,
                                    std::optional<std::uint64_t> startMark) {
  LOG_MSG(Message, LogSystem::MakeFormat("Waiting for the launcher process %s to end") % pid);
  // Started before the watch is opened, so the time spent finding the process counts against the
  // limit too.
  const auto start = std::chrono::steady_clock::now();
  const auto waited = [&start] {
    return pt::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  };
  const Platform::ProcessWatch watch = Platform::ProcessWatch::OfProcess(pid, startMark);
  if (watch.Empty()) {
    LOG_MSG(Warning,
            LogSystem::MakeFormat("The launcher process %s can't be watched; only its executable "
                                  "is waited for") %
                pid);
    return waited();
  }
  // Special durations such as positive infinity have no usable millisecond count, so -1 stands for
  // no limit.
  const long long limit = timeLimit.is_special() ? -1 : timeLimit.total_milliseconds();
  // An unlimited wait wakes now and then all the same.
  const int slice = limit < 0 || limit > 60000 ? 60000 : static_cast<int>(limit);
  for (;;) {
    // Recomputed from the start on each round, so early or late wake-ups don't add up. With a
    // limit of 90000 ms, the steps are 60000, then about 30000, then 0.
    const long long left = limit < 0
                               ? slice
                               : limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count();
    const int step = static_cast<int>(left <= 0 ? 0 : left < slice ? left : slice);
    if (watch.WaitForAnyEnd(step)) {
      LOG_MSG(Message, LogSystem::MakeFormat("The launcher process %s has ended") % pid);
      return waited();
    }
    // A zero step comes only once the limit is used up, and the watch has then been asked one last
    // time. An unlimited wait always steps by the full slice and never gets here.
    if (step == 0) break;
  }
  BOOST_THROW_EXCEPTION(
      FileWaitAccess(
          LogSystem::MakeFormat("The launcher process %s is still running after %s seconds") % pid %
          timeLimit)
      << ReasonCodeInfo(ReasonCode::LauncherStillRunning));
}

}  // namespace Process
