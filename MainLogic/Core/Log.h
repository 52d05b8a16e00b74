// The log core: leveled messages, the threshold, the channels and hooks,
// the assertion report and the exit hook.
//
// Every call site tests the threshold before it builds its message; use
// LOG_MSG (or IsLogged) so that a suppressed message costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/current_function.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Core/SystemError.h"

namespace LogSystem {

namespace LogLevel {
enum T : std::int32_t { Private = 0, Debug = 1, Message = 2, Warning = 3, Critical = 4 };
}

// One destination of log lines.
class ILogChannel {
 public:
  virtual ~ILogChannel() = default;
  // Writes one complete line. `text` is NUL-terminated; `length` excludes
  // the NUL.
  virtual void Write(LogLevel::T level, const char* text, size_t length) = 0;
};

using LogHook = boost::function<void(LogLevel::T, const std::string&)>;

// The lowest level that is written; 1 (Debug) until Init says otherwise.
extern std::int32_t g_logThreshold;
extern std::vector<boost::shared_ptr<ILogChannel>> g_logChannels;
extern std::vector<LogHook> g_logHooks;
// The absolute directory of the program's executable.
extern boost::filesystem::path g_programDir;
// The log file path while the file channel is created, the log directory
// afterwards.
extern boost::filesystem::path g_logPath;
// The file the file channel writes this run's lines to; empty when there is
// none.
extern boost::filesystem::path g_logFilePath;

struct AssertInfo {
  const char* file;
  int line;
  const char* function;
  const char* expression;
};

// Sets up logging, once, first thing in the process: UTF-8 path conversion,
// the thread name "main", the exit hook, the threshold from
// TK_LAUNCHER_PRIVATE_LOGS / TK_LAUNCHER_DEBUG_LOGS, the console, debugger
// and file channels, the framework's messages routed into the log
// (RouteFrameworkMessages), and the removal of our own log files (those named
// as the file channel names them for `logFile`) older than 14 days.
// `logFile` is resolved against the program's directory. Never throws: a
// step that fails is reported as a Warning line and the rest goes on.
void Init(int argc, char** argv, const char* logFile);

// Makes the framework's own messages (Qt's debug, info, warning, critical and
// fatal output) log lines of ours, instead of text on standard error only:
// debug at Debug, info at Message, warning and critical at Warning, fatal at
// Critical (which ends the process). The text is the framework's, unchanged.
void RouteFrameworkMessages();

// Writes one message to every channel, then passes it to every hook (last
// added first). None of them tests the threshold.
void Log(LogLevel::T level, const char* text);
void Log(LogLevel::T level, const std::string& text);
void Log(LogLevel::T level, const boost::format& message);

// Writes an assertion report at Critical: the message, then
// ". ASSERT: <expression> [<file>(<line>): <function>]".
void LogAssert(const char* message, const AssertInfo& info);

// A format with every error bit cleared: missing arguments print nothing,
// surplus ones are ignored.
boost::format MakeFormat(const char* text);

// Names the calling thread in its log lines.
void SetThreadName(const std::string& name);

// The log directory as UTF-8 text, unquoted; empty without a file channel.
std::string GetLogDirectory();

// This run's log file as UTF-8 text, unquoted; empty when there is none.
std::string GetLogFilePath();

// The hook installed by Init: on Critical it breaks into an attached
// debugger and ends the process with exit(-42); other levels return.
void ExitOnCritical(LogLevel::T level, const std::string& message);

inline bool IsLogged(LogLevel::T level) { return g_logThreshold <= level; }

// The text form of a path inside messages, the same as a path fed to a
// format: its narrow (UTF-8) text in double quotes, with "&" put before every
// double quote and ampersand in it.
std::string QuotedPathText(const boost::filesystem::path& path);

// The time stamp of a log line for a time of day given in microseconds
// since midnight: HH:MM:SS.mmm, the milliseconds rounded half up and held
// at 999 in the last half millisecond of a second.
std::string FormatTimeOfDay(std::int64_t microsecondsOfDay);

namespace Detail {
// Builds one log line for `thread`, the time of day and the level.
std::string BuildLine(const std::string& thread, std::int64_t microsecondsOfDay, LogLevel::T level,
                      const std::string& message);
const char* LevelTag(std::int32_t level);
}  // namespace Detail

}  // namespace LogSystem

// Logs `message` (a text or a boost::format expression, evaluated only when
// the level is admitted) at `level`.
#define LOG_MSG(level, message)                                \
  do {                                                         \
    if (::LogSystem::IsLogged(::LogSystem::LogLevel::level))   \
      ::LogSystem::Log(::LogSystem::LogLevel::level, message); \
  } while (0)

#define LOG_ASSERT(condition)                                                                  \
  do {                                                                                         \
    if (!(condition) && ::LogSystem::IsLogged(::LogSystem::LogLevel::Critical)) {              \
      const ::LogSystem::AssertInfo watchdogAssertInfo = {__FILE__, __LINE__,                  \
                                                          BOOST_CURRENT_FUNCTION, #condition}; \
      ::LogSystem::LogAssert("Unspecified error. Please show it to programmers!",              \
                             watchdogAssertInfo);                                              \
    }                                                                                          \
  } while (0)
