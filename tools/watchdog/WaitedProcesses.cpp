/*
 * Turns a list of processes into one line of text and back, as in "12:345,67": entries separated
 * by commas, each a pid with an optional start mark after a colon. Parsing is all or nothing, so
 * one malformed entry rejects the whole text.
 */
#include "tools/watchdog/WaitedProcesses.h"

#include <cstddef>
#include <cstdint>

namespace PatchSystem {

namespace {

// The decimal number `text`, of at most `digits` digits, that fits in 64
// bits.
std::optional<std::uint64_t> Decimal(const std::string& text, std::size_t digits) {
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// An empty list gives an empty text, which ParseWaitedProcesses refuses.
std::string FormatWaitedProcesses(const std::vector<WaitedProcess>& processes) {
  std::string text;
  for (const WaitedProcess& process : processes) {
    if (!text.empty()) text += ',';
    text += std::to_string(process.pid);
    if (process.startMark) text += ':' + std::to_string(*process.startMark);
  }
  return text;
}

std::optional<std::vector<WaitedProcess>> ParseWaitedProcesses(const std::string& text) {
  std::vector<WaitedProcess> processes;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    const std::string entry =
        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const std::size_t colon = entry.find(':');
    // Eighteen digits stay below the int64_t maximum, so the cast below cannot turn negative; a
    // mark may use all 20 digits of a uint64_t.
    const std::optional<std::uint64_t> pid = Decimal(entry.substr(0, colon), 18);
    if (!pid || *pid == 0) return std::nullopt;
    WaitedProcess process;
    process.pid = static_cast<std::int64_t>(*pid);
    if (colon != std::string::npos) {
      process.startMark = Decimal(entry.substr(colon + 1), 20);
      if (!process.startMark) return std::nullopt;
    }
    processes.push_back(process);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return processes;
}

}  // namespace PatchSystem
