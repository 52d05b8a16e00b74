// Collects the log lines written while it lives (messages only, without the
// line prefix), in place of the process's channels.
#pragma once

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "MainLogic/Core/Log.h"

namespace TestSupport {

class LogCapture {
 public:
  LogCapture() {
    saved_ = LogSystem::g_logChannels;
    LogSystem::g_logChannels.clear();
    LogSystem::g_logChannels.push_back(boost::make_shared<Channel>(this));
  }
  ~LogCapture() { LogSystem::g_logChannels = saved_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each entry is "<tag>: <message>".
  const std::vector<std::string>& lines() const { return lines_; }

  bool Contains(const std::string& line) const {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  struct Channel : LogSystem::ILogChannel {
    explicit Channel(LogCapture* owner) : owner(owner) {}
    void Write(LogSystem::LogLevel::T, const char* text, size_t length) override {
      std::string line(text, length);
      // Drop "(thread) HH:MM:SS.mmm " and the final line end.
      const size_t close = line.find(") ");
      line = line.substr(close + 2 + 13);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      owner->lines_.push_back(line);
    }
    LogCapture* owner;
  };

  std::vector<boost::shared_ptr<LogSystem::ILogChannel>> saved_;
  std::vector<std::string> lines_;
};

}  // namespace TestSupport
