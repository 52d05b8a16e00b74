// The destinations of log lines: the console (standard error), the debugger
// output and the log file, plus the removal of old log files.
#pragma once

#include <fstream>
#include <streambuf>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "MainLogic/Core/Log.h"

namespace LogSystem::Detail {

// Writes every line to std::clog, coloured by level while a console is
// present. Its construction sets up the console colours once per process.
// When standard error goes nowhere (the null device) and std::clog still
// writes to it, lines are dropped without a write: nothing could read them.
class StdChannel : public ILogChannel {
 public:
  StdChannel();
  void Write(LogLevel::T level, const char* text, size_t length) override;

 private:
  // The buffer of std::clog when standard error was found discarded, else
  // null; a std::clog given another buffer since is written as ever.
  std::streambuf* discardedBuffer_ = nullptr;
};

// Sends every line to the debugger output, as wide text when the line is
// valid UTF-8 and unchanged otherwise.
class ODSChannel : public ILogChannel {
 public:
  void Write(LogLevel::T level, const char* text, size_t length) override;
};

// Appends every line to a new file per run, named by the local start time:
// "<YYYYMMDDTHHMMSS>_<file name of g_logPath>" in the parent directory of
// g_logPath, which is created when missing. The file is created exclusively:
// when a run of the same second has the name already, the next free one of
// "<YYYYMMDDTHHMMSS>-2_<name>", "-3", ... is taken, so no two runs share a
// file. The path taken is kept in g_logFilePath. A directory or file that
// cannot be made is reported as a Warning line, and the channel then drops
// every line.
class FileChannel : public ILogChannel {
 public:
  FileChannel();
  void Write(LogLevel::T level, const char* text, size_t length) override;

 private:
  std::ofstream stream_;
};

// True when `fileName` is a name FileChannel gives its files for the base
// name `baseName`: eight digits, "T", six digits, optionally "-" and a
// number, then "_" and `baseName`. A pure function.
bool IsOwnLogFileName(const std::string& fileName, const std::string& baseName);

// Removes every regular file in the log directory (g_logPath) that is one of
// our own logs for `baseName` (IsOwnLogFileName) and whose last write is
// strictly older than `maxAge`. Every other file there belongs to someone
// else (games keep their own files in a "logs" folder) and is never
// touched. A file that cannot be removed, or a directory that cannot be
// listed, is reported as a Warning line.
void RemoveOldLogs(const boost::posix_time::time_duration& maxAge, const std::string& baseName);

}  // namespace LogSystem::Detail
