#include "MainLogic/Core/LogChannels.h"

#include <ctime>
#include <iostream>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Detail/ConsoleColour.h"
#include "MainLogic/Misc/Conversions.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Platform/Console.h"
#include "MainLogic/Platform/Debugger.h"

namespace fs = boost::filesystem;

namespace LogSystem {
namespace Detail {

StdChannel::StdChannel() {
  // The watchdog inherits its streams from a launcher that exits at once: a
  // reader of standard error that goes with it must not end the finalize.
  Platform::KeepRunningWhenReadersGo();
  ConsoleColour::Init();
  if (Platform::IsStreamDiscarded(Platform::StdStream::Error)) discardedBuffer_ = std::clog.rdbuf();
}

void StdChannel::Write(LogLevel::T level, const char* text, size_t length) {
  // A system call per line that no one can read is the console channel's
  // whole cost for a large update started without a console.
  if (discardedBuffer_ != nullptr && std::clog.rdbuf() == discardedBuffer_) return;
  ConsoleColour colour(std::clog, level);
  std::clog.write(text, static_cast<std::streamsize>(length));
  std::clog.flush();
}

void ODSChannel::Write(LogLevel::T, const char* text, size_t) {
  // The conversion is the whole cost of a line that nothing receives.
  if (!Platform::DebugOutputHasReceiver()) return;
  try {
    const std::wstring wide = Utf8ToWide(text);
    Platform::DebugOutputWide(wide.c_str());
  } catch (...) {
    Platform::DebugOutputNarrow(text);
  }
}

FileChannel::FileChannel() {
  const fs::path logDir = g_logPath.parent_path();
  boost::system::error_code error(0, boost::system::system_category());
  if (!fs::exists(logDir, error)) {
    error.clear();
    fs::create_directories(logDir, error);
  } else {
    error.clear();
  }
  if (error) {
    LOG_MSG(Warning, MakeFormat("Create log dir %s error %s") % logDir % ErrorCodeText(error));
    return;
  }
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  const fs::path file = logDir / fs::path(boost::posix_time::to_iso_string(now) + "_" +
                                          g_logPath.filename().string());
  stream_ = FileStreams::OpenForWriting(file, std::ios::app);
  if (stream_.fail()) {
    LOG_MSG(Warning, MakeFormat("Open log file error %s") % file);
  }
}

void FileChannel::Write(LogLevel::T, const char* text, size_t length) {
  if (!stream_.good()) return;
  stream_.write(text, static_cast<std::streamsize>(length));
  stream_.flush();
}

void RemoveOldLogs(const boost::posix_time::time_duration& maxAge) {
  const boost::posix_time::ptime cutoff =
      boost::posix_time::second_clock::universal_time() - maxAge;
  boost::system::error_code error;
  fs::directory_iterator it(g_logPath, error);
  if (error) {
    LOG_MSG(Warning, MakeFormat("Can't list log dir %s: %s") % g_logPath % ErrorCodeText(error));
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      LOG_MSG(Warning, MakeFormat("Can't list log dir %s: %s") % g_logPath % ErrorCodeText(error));
      return;
    }
    const fs::path file = it->path();
    boost::system::error_code statusError;
    if (!fs::is_regular_file(fs::status(file, statusError))) continue;
    const std::time_t written = fs::last_write_time(file, statusError);
    if (statusError) continue;  // vanished or unreadable: nothing to judge
    if (boost::posix_time::from_time_t(written) >= cutoff) continue;
    boost::system::error_code removeError;
    fs::remove(file, removeError);
    if (removeError) {
      LOG_MSG(Warning, MakeFormat("Can't delete file %s: %s") % file % ErrorCodeText(removeError));
    }
  }
}

}  // namespace Detail
}  // namespace LogSystem
