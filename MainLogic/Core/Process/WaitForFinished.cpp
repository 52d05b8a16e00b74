#include "MainLogic/Core/Process/WaitForFinished.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/BracedList.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Platform/ProcessWatch.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace Process {

namespace {

// The quoted paths as a braced list: { "a" | "b" }.
std::string PathListText(const WaitParams::FileRange& files) {
  std::ostringstream text;
  WriteBracedList(text, files);
  return text.str();
}

template <class Policy>
const pt::time_duration& PollInterval() {
  static const pt::time_duration interval = pt::microseconds(500000);
  return interval;
}

// True when a running process still holds `file`, an existing path. Only
// an open refused because the file is in use is worth waiting for; any other
// refusal (no permission, a directory) stays as it is, so the wait for this
// file ends and the steps that need the file report what is wrong with it.
// `inUse`, when given, receives the error of a refused open that said so.
bool IsHeld(const fs::path& file, Platform::LastErrorValues* inUse = nullptr) {
  Platform::ClearLastError();
  if (Platform::OpenForAppend(file.c_str()) == nullptr) {
    const Platform::LastErrorValues error = Platform::ReadLastError();
    if (Platform::IsInUseError(error)) {
      if (inUse != nullptr) *inUse = error;
      return true;
    }
    LOG_MSG(Warning, LogSystem::MakeFormat("Not waiting for %s: it can't be opened for appending "
                                           "and it is not in use: %s") %
                         file % LogSystem::ErrorCodeText(LastSystemError()));
    return false;
  }
  // Some kernels let the image of a running process be opened for
  // appending; the system's own list of running images settles it there.
  return Platform::IsImageOfRunningProcess(file.c_str());
}

// Waits after a pass that found `held` in use, at most for `interval`, and
// answers the time that counts as waited.
using Pause =
    boost::function<pt::time_duration(const fs::path& held, const pt::time_duration& interval)>;

template <class Policy>
void WaitLoop(const WaitParams& params, const Pause& pause) {
  LOG_MSG(Message, LogSystem::MakeFormat("Start waiting for processes to finish: %s") %
                       PathListText(params.files));
  pt::time_duration elapsed(0, 0, 0);
  for (;;) {
    const fs::path* held = nullptr;
    Platform::LastErrorValues inUse{};
    for (const fs::path& file : params.files) {
      // exists() of a status is false both for a missing file and for the
      // error status.
      if (!fs::exists(fs::status(file))) {
        Policy::FileNotExists(file);
        continue;
      }
      if (IsHeld(file, &inUse)) {
        held = &file;
        break;
      }
    }
    if (held == nullptr) {
      LOG_MSG(Message, LogSystem::MakeFormat("There is no processes %s in memory") %
                           PathListText(params.files));
      return;
    }
    // A limit that cannot be compared (not a date-time) fails as well.
    if (!(elapsed < params.timeLimit)) {
      // The failure names the error of the refused open, whatever the
      // calls since have left as the thread's last error.
      const boost::system::error_code error =
          inUse.system != 0 ? SystemErrorCode(inUse) : LastSystemError();
      ExcptRpt<Policy>::Fail(*held, params.timeLimit, error);
    }
    elapsed += pause(*held, PollInterval<Policy>());
  }
}

// Sleeps until a process that runs `held` ends, or for the interval when
// none ends or none can be watched. A whole interval counts as one; a wait
// cut short by an end counts as the time it took, so the limit is never
// reached sooner than the clock says.
pt::time_duration PauseUntilAnEnd(const fs::path& held, const pt::time_duration& interval) {
  const Platform::ProcessWatch holders = Platform::ProcessWatch::OfImage(held.c_str());
  // Its process may have ended between the pass and the search: then there
  // is nothing to wait for.
  if (holders.Empty() && !IsHeld(held)) return pt::time_duration(0, 0, 0);
  const auto start = std::chrono::steady_clock::now();
  if (!holders.WaitForAnyEnd(static_cast<int>(interval.total_milliseconds()))) return interval;
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  return std::min<pt::time_duration>(interval, pt::microseconds(waited.count()));
}

}  // namespace

WaitParams::WaitParams(const fs::path& file)
    : files(&file, &file + 1), timeLimit(pt::pos_infin), ignoreMissing(false) {}

WaitParams::WaitParams(const fs::path* first, const fs::path* end)
    : files(first, end), timeLimit(pt::pos_infin), ignoreMissing(false) {}

void NotExistsExcp::FileNotExists(const fs::path& file) {
  // The one file this program waits for is the launcher's executable.
  BOOST_THROW_EXCEPTION(FileWaitAccess(LogSystem::MakeFormat("File %s doesn't exist") % file)
                        << ReasonCodeInfo(ReasonCode::LauncherMissing)
                        << SubjectPathInfo(file.string()));
}

void NotExistsIgnore::FileNotExists(const fs::path&) {}

template <class Policy>
void ExcptRpt<Policy>::Fail(const fs::path& file, const pt::time_duration& timeLimit,
                            const boost::system::error_code& error) {
  boost::format message =
      LogSystem::MakeFormat("Process %s is still in memory more than %s seconds: %s");
  message % file % timeLimit % LogSystem::ErrorCodeText(error);
  // Held by a running process, which the system's error says too: what
  // counts for the launcher is that it is still running.
  BOOST_THROW_EXCEPTION(FileWaitAccess(message) << ReasonCodeInfo(ReasonCode::LauncherStillRunning)
                                                << SubjectPathInfo(file.string()));
}

template struct ExcptRpt<NotExistsExcp>;
template struct ExcptRpt<NotExistsIgnore>;

void WaitForFinished(const WaitParams& params) {
  if (params.ignoreMissing) {
    WaitLoop<NotExistsIgnore>(params, &PauseUntilAnEnd);
  } else {
    WaitLoop<NotExistsExcp>(params, &PauseUntilAnEnd);
  }
}

namespace Detail {

void WaitForFinished(const WaitParams& params, const Sleeper& sleep) {
  const Pause pause = [&sleep](const fs::path&, const pt::time_duration& interval) {
    sleep(interval);
    return interval;
  };
  if (params.ignoreMissing) {
    WaitLoop<NotExistsIgnore>(params, pause);
  } else {
    WaitLoop<NotExistsExcp>(params, pause);
  }
}

}  // namespace Detail

}  // namespace Process
