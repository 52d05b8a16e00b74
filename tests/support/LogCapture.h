// Collects what is logged while it lives: every line as the channels get it,
// and every message with its level as the hooks get it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "MainLogic/Core/Log.h"

namespace TestSupport {

// While it lives, its own channel stands in place of the process's channels,
// a hook of its own is added after the others, and the threshold is Debug,
// so that a test sees the same lines whatever ran before it. The
// destructor puts channels, hooks and threshold back as they were. One
// capture at a time: a second one hides the first one's channel.
class LogCapture {
 public:
  // One message as a hook gets it: the text without prefix, tag or line end.
  struct Entry {
    LogSystem::LogLevel::T level;
    std::string message;
  };

  LogCapture()
      : savedChannels_(LogSystem::g_logChannels),
        savedHooks_(LogSystem::g_logHooks.size()),
        savedThreshold_(LogSystem::g_logThreshold) {
    LogSystem::g_logThreshold = LogSystem::LogLevel::Debug;
    LogSystem::g_logChannels.clear();
    LogSystem::g_logChannels.push_back(boost::make_shared<Channel>(this));
    LogSystem::g_logHooks.push_back([this](LogSystem::LogLevel::T level, const std::string& text) {
      entries_.push_back({level, text});
    });
  }
  ~LogCapture() {
    LogSystem::g_logHooks.resize(savedHooks_);
    LogSystem::g_logChannels = savedChannels_;
    LogSystem::g_logThreshold = savedThreshold_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line as written: "(<thread>) HH:MM:SS.mmm <tag>: <message>\n".
  const std::vector<std::string>& rawLines() const { return rawLines_; }

  // Each line as "<tag>: <message>", without the prefix and the line end.
  const std::vector<std::string>& lines() const { return lines_; }

  // Every message with its level, in the order logged.
  const std::vector<Entry>& entries() const { return entries_; }

  // The messages logged at `level`, in the order logged.
  std::vector<std::string> Messages(LogSystem::LogLevel::T level) const {
    std::vector<std::string> messages;
    for (const Entry& entry : entries_)
      if (entry.level == level) messages.push_back(entry.message);
    return messages;
  }

  // True when one of lines() is `line`.
  bool Contains(const std::string& line) const {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }

  // True when one of rawLines() ends with `tail`.
  bool AnyRawLineEndsWith(const std::string& tail) const {
    for (const std::string& line : rawLines_) {
      if (line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    }
    return false;
  }

  // Forgets everything collected so far.
  void Clear() {
    rawLines_.clear();
    lines_.clear();
    entries_.clear();
  }

 private:
  struct Channel : LogSystem::ILogChannel {
    explicit Channel(LogCapture* owner) : owner(owner) {}
    void Write(LogSystem::LogLevel::T, const char* text, size_t length) override {
      owner->rawLines_.emplace_back(text, length);
      std::string line(text, length);
      // Drop "(thread) HH:MM:SS.mmm " and the final line end.
      const size_t close = line.find(") ");
      line = line.substr(close + 2 + 13);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      owner->lines_.push_back(line);
    }
    LogCapture* owner;
  };

  std::vector<boost::shared_ptr<LogSystem::ILogChannel>> savedChannels_;
  std::size_t savedHooks_;
  std::int32_t savedThreshold_;
  std::vector<std::string> rawLines_;
  std::vector<std::string> lines_;
  std::vector<Entry> entries_;
};

}  // namespace TestSupport
