#include "MainLogic/Core/Log.h"

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/tss.hpp>

#include "MainLogic/Base/ArgsLocale.h"
#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Core/LogChannels.h"
#include "MainLogic/Platform/Debugger.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/LocalTime.h"

namespace fs = boost::filesystem;

namespace LogSystem {

std::int32_t g_logThreshold = LogLevel::Debug;
std::vector<boost::shared_ptr<ILogChannel>> g_logChannels;
std::vector<LogHook> g_logHooks;
fs::path g_programDir;
fs::path g_logPath;
fs::path g_logFilePath;

namespace {

boost::thread_specific_ptr<std::string> g_threadName;

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

std::string CurrentThreadLabel() {
  if (const std::string* name = g_threadName.get()) return *name;
  std::ostringstream id;
  id << boost::this_thread::get_id();
  return id.str();
}

// Appends `value` in decimal, filled with leading '0' to `width` characters,
// as a stream with setfill('0') and setw(width) prints it (a minus sign
// counts towards the width and the fill goes before it).
void AppendZeroFilled(std::string& text, std::int64_t value, std::size_t width) {
  const std::string digits = std::to_string(value);
  if (digits.size() < width) text.append(width - digits.size(), '0');
  text += digits;
}

// The local time of day in microseconds: the wall clock's whole seconds
// converted to local time, plus its microseconds. The conversion is made once per second
// of the wall clock and thread: within one second the local offset cannot
// change, and a large update logs thousands of lines a second.
std::int64_t LocalMicrosecondsOfDay() {
  const std::int64_t sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  std::int64_t second = sinceEpoch / kMicrosecondsPerSecond;
  std::int64_t microseconds = sinceEpoch % kMicrosecondsPerSecond;
  if (microseconds < 0) {
    --second;
    microseconds += kMicrosecondsPerSecond;
  }
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::int64_t cachedLocalSecondOfDay = 0;
  if (second != cachedSecond || cachedSecond < 0) {
    const auto t = static_cast<std::time_t>(second);
    std::tm local{};
    Platform::LocalTime(t, &local);
    cachedLocalSecondOfDay = (local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec;
    cachedSecond = second;
  }
  return cachedLocalSecondOfDay * kMicrosecondsPerSecond + microseconds;
}

void Dispatch(LogLevel::T level, const std::string& message) {
  const std::int64_t now = LocalMicrosecondsOfDay();
  const std::string line = Detail::BuildLine(CurrentThreadLabel(), now, level, message);
  for (const auto& channel : g_logChannels) channel->Write(level, line.c_str(), line.size());
  for (auto hook = g_logHooks.rbegin(); hook != g_logHooks.rend(); ++hook) (*hook)(level, message);
}

}  // namespace

namespace Detail {

const char* LevelTag(std::int32_t level) {
  switch (level) {
    case LogLevel::Private:
      return "p";
    case LogLevel::Debug:
      return "d";
    case LogLevel::Message:
      return "m";
    case LogLevel::Warning:
      return "W";
    case LogLevel::Critical:
      return "C";
    default:
      return "U";
  }
}

std::string BuildLine(const std::string& thread, std::int64_t microsecondsOfDay, LogLevel::T level,
                      const std::string& message) {
  // Appended rather than streamed: a string stream costs more to set up than
  // the whole line, and a large update writes two lines per file.
  const std::string time = FormatTimeOfDay(microsecondsOfDay);
  const char* const tag = LevelTag(level);
  std::string line;
  line.reserve(thread.size() + time.size() + message.size() + 8);
  line += '(';
  line += thread;
  line += ") ";
  line += time;
  line += ' ';
  line += tag;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

}  // namespace Detail

std::string FormatTimeOfDay(std::int64_t microsecondsOfDay) {
  const std::int64_t seconds = microsecondsOfDay / kMicrosecondsPerSecond;
  // Rounding to the nearest millisecond gives 1000 in the last half
  // millisecond of a second; the field holds at 999 instead of carrying into
  // the seconds, which could carry on into the next day.
  std::int64_t milliseconds = (microsecondsOfDay % kMicrosecondsPerSecond + 500) / 1000;
  if (milliseconds > 999) milliseconds = 999;
  std::string text;
  text.reserve(12);
  AppendZeroFilled(text, seconds / 3600, 2);
  text += ':';
  AppendZeroFilled(text, seconds / 60 % 60, 2);
  text += ':';
  AppendZeroFilled(text, seconds % 60, 2);
  text += '.';
  AppendZeroFilled(text, milliseconds, 3);
  return text;
}

void Log(LogLevel::T level, const char* text) { Dispatch(level, text); }

void Log(LogLevel::T level, const std::string& text) { Dispatch(level, text); }

void Log(LogLevel::T level, const boost::format& message) {
  // The same text as the format's stream output, without a stream.
  Dispatch(level, message.str());
}

void LogAssert(const char* message, const AssertInfo& info) {
  std::ostringstream text;
  text << message << ". ASSERT: " << info.expression << " [" << info.file << '(' << info.line
       << "): " << info.function << ']';
  Dispatch(LogLevel::Critical, text.str());
}

boost::format MakeFormat(const char* text) {
  boost::format format(text);
  format.exceptions(boost::io::no_error_bits);
  return format;
}

void SetThreadName(const std::string& name) { g_threadName.reset(new std::string(name)); }

std::string GetLogDirectory() { return g_logPath.string(); }

std::string GetLogFilePath() { return g_logFilePath.string(); }

void ExitOnCritical(LogLevel::T level, const std::string&) {
  if (level != LogLevel::Critical) return;
  if (Platform::IsDebuggerAttached()) Platform::BreakIntoDebugger();
  std::exit(-42);
}

std::string QuotedPathText(const fs::path& path) {
  const std::string& text = path.string();
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (const char c : text) {
    if (c == '"' || c == '&') quoted += '&';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void Init(int argc, char** argv, const char* logFile) {
  std::setlocale(LC_ALL, "");
  UseUtf8Paths();

  SetThreadName("main");
  g_logHooks.clear();
  g_logHooks.emplace_back(&ExitOnCritical);
  g_logChannels.clear();

  if (Platform::EnvironmentVariableIsSet("TK_LAUNCHER_PRIVATE_LOGS")) {
    g_logThreshold = LogLevel::Private;
  } else if (Platform::EnvironmentVariableIsSet("TK_LAUNCHER_DEBUG_LOGS")) {
    g_logThreshold = LogLevel::Debug;
  }

  g_logChannels.emplace_back(boost::make_shared<Detail::StdChannel>());
  g_logChannels.emplace_back(boost::make_shared<Detail::ODSChannel>());
  RouteFrameworkMessages();
  if (argc <= 0) return;

  // Nothing here may throw: the run sequence's handler is not yet in place.
  // A step that fails is reported and the run goes on without it.
  try {
    const ArgsLocale args(argv);
    // An empty name would make the directory the current one.
    if (*args[0] == '\0') throw std::runtime_error("the system does not name this program's file");
    g_programDir = fs::system_complete(fs::path(args[0])).parent_path();
  } catch (const std::exception& e) {
    LOG_MSG(Warning, MakeFormat("Can't find the program directory: %s") % e.what());
    return;
  }
  g_logPath = g_programDir / logFile;
  g_logChannels.emplace_back(boost::make_shared<Detail::FileChannel>());
  g_logPath = g_logPath.parent_path();

  try {
    Detail::RemoveOldLogs(boost::posix_time::microseconds(1209600000000LL),
                          fs::path(logFile).filename().string());
  } catch (const std::exception& e) {
    LOG_MSG(Warning, MakeFormat("Can't remove old logs: %s") % e.what());
  }
}

}  // namespace LogSystem
