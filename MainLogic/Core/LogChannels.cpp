#include "MainLogic/Core/LogChannels.h"

#include <ctime>
#include <iostream>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Detail/ConsoleColour.h"
#include "MainLogic/Platform/Console.h"
#include "MainLogic/Platform/Debugger.h"
#include "MainLogic/Platform/NewFile.h"

namespace fs = boost::filesystem;

namespace LogSystem::Detail {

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
  const std::string stamp = boost::posix_time::to_iso_string(now);
  const std::string suffix = "_" + g_logPath.filename().string();
  fs::path file = logDir / fs::path(stamp + suffix);
  // A run of the same second may hold the name: each run gets a file of its
  // own. The count is bounded so that a folder where nothing can be created
  // ends in the warning below, not in a loop.
  for (int number = 2; number <= 1000; ++number) {
    if (Platform::CreateNewFile(file.c_str()) != Platform::NewFileResult::Exists) break;
    std::string name = stamp;
    name.append("-").append(std::to_string(number)).append(suffix);
    file = logDir / fs::path(name);
  }
  stream_ = FileStreams::OpenForWriting(file, std::ios::app);
  if (stream_.fail()) {
    LOG_MSG(Warning, MakeFormat("Open log file error %s") % file);
    return;
  }
  g_logFilePath = file;
}

void FileChannel::Write(LogLevel::T, const char* text, size_t length) {
  if (!stream_.good()) return;
  stream_.write(text, static_cast<std::streamsize>(length));
  stream_.flush();
}

bool IsOwnLogFileName(const std::string& fileName, const std::string& baseName) {
  const auto digits = [&fileName](std::size_t from, std::size_t count) {
    if (fileName.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i) {
      if (fileName[i] < '0' || fileName[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 8) || fileName.size() < 9 || fileName[8] != 'T' || !digits(9, 6)) return false;
  std::size_t at = 15;
  if (at < fileName.size() && fileName[at] == '-') {
    const std::size_t start = ++at;
    while (at < fileName.size() && fileName[at] >= '0' && fileName[at] <= '9') ++at;
    if (at == start) return false;
  }
  return fileName.compare(at, std::string::npos, "_" + baseName) == 0;
}

void RemoveOldLogs(const boost::posix_time::time_duration& maxAge, const std::string& baseName) {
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
    if (!IsOwnLogFileName(file.filename().string(), baseName)) continue;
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

}  // namespace LogSystem::Detail
