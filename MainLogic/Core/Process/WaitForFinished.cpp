#include "MainLogic/Core/Process/WaitForFinished.h"

#include <cstdio>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/BracedList.h"
#include "MainLogic/Misc/FileTools.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/LastError.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

boost::system::error_code LastSystemError() {
  const Platform::LastErrorValues values = Platform::ReadLastError();
  if (values.system != 0) return {values.system, boost::system::system_category()};
  if (values.crt != 0) return {values.crt, boost::system::generic_category()};
  return {9920, boost::system::generic_category()};
}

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

// True when a running process still holds `file`, an existing path.
bool IsHeld(const fs::path& file) {
  std::FILE* stream = FileTools::OpenForAppend(file);
  if (stream == nullptr) return true;
  std::fclose(stream);
  // Some kernels let the image of a running process be opened for
  // appending; the system's own list of running images settles it there.
  return Platform::IsImageOfRunningProcess(file.c_str());
}

template <class Policy>
void WaitLoop(const WaitParams& params, const Detail::Sleeper& sleep) {
  LOG_MSG(Message, LogSystem::MakeFormat("Start waiting for processes to finish: %s") %
                       PathListText(params.files));
  pt::time_duration elapsed(0, 0, 0);
  for (;;) {
    const fs::path* held = nullptr;
    for (const fs::path& file : params.files) {
      // exists() of a status is false both for a missing file and for the
      // error status.
      if (!fs::exists(fs::status(file))) {
        Policy::FileNotExists(file);
        continue;
      }
      if (IsHeld(file)) {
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
    if (!(elapsed < params.timeLimit)) ExcptRpt<Policy>::Fail(*held, params.timeLimit);
    sleep(PollInterval<Policy>());
    elapsed += PollInterval<Policy>();
  }
}

void ThreadSleep(const pt::time_duration& duration) { boost::this_thread::sleep(duration); }

}  // namespace

WaitParams::WaitParams(const fs::path& file)
    : files(&file, &file + 1), timeLimit(pt::pos_infin), ignoreMissing(false) {}

WaitParams::WaitParams(const fs::path* first, const fs::path* end)
    : files(first, end), timeLimit(pt::pos_infin), ignoreMissing(false) {}

void NotExistsExcp::FileNotExists(const fs::path& file) {
  BOOST_THROW_EXCEPTION(FileWaitAccess(LogSystem::MakeFormat("File %s doesn't exist") % file));
}

void NotExistsIgnore::FileNotExists(const fs::path&) {}

template <class Policy>
void ExcptRpt<Policy>::Fail(const fs::path& file, const pt::time_duration& timeLimit) {
  // Read first: building the message must not replace the error that the
  // failed open test left behind.
  const boost::system::error_code error = LastSystemError();
  boost::format message =
      LogSystem::MakeFormat("Process %s is still in memory more than %s seconds: %s");
  message % file % timeLimit % LogSystem::ErrorCodeText(error);
  BOOST_THROW_EXCEPTION(FileWaitAccess(message));
}

template struct ExcptRpt<NotExistsExcp>;
template struct ExcptRpt<NotExistsIgnore>;

void WaitForFinished(const WaitParams& params) { Detail::WaitForFinished(params, &ThreadSleep); }

namespace Detail {

void WaitForFinished(const WaitParams& params, const Sleeper& sleep) {
  if (params.ignoreMissing) {
    WaitLoop<NotExistsIgnore>(params, sleep);
  } else {
    WaitLoop<NotExistsExcp>(params, sleep);
  }
}

}  // namespace Detail

}  // namespace Process
