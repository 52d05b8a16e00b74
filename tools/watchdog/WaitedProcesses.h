// The processes the watchdog waits for before it replaces the launcher's
// files, as the hand-over writes them into WATCHDOG_LAUNCHER_PID
// (RunResult::kLauncherPidVariable) and the watchdog reads them back.
//
// The value is a list separated by commas, each entry a process number in
// decimal, optionally followed by ":" and the process's start mark
// (Platform::ProcessStartMark, in decimal): "4242", "4242:98765",
// "4242:98765,4240:98760". A single number, the value launchers wrote
// before marks were added, stays valid. A mark lets the watchdog tell the
// process that was meant from a later one given the same number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PatchSystem {

struct WaitedProcess {
  std::int64_t pid = 0;
  std::optional<std::uint64_t> startMark;

  bool operator==(const WaitedProcess& other) const {
    return pid == other.pid && startMark == other.startMark;
  }
};

// The value for `processes`, in their order.
std::string FormatWaitedProcesses(const std::vector<WaitedProcess>& processes);

// The processes of `text`, in order; nothing when any entry does not read:
// an empty entry, a number that is not a positive decimal number of at most
// 18 digits, a mark that is not a decimal number that fits in 64 bits, or a
// blank anywhere.
std::optional<std::vector<WaitedProcess>> ParseWaitedProcesses(const std::string& text);

}  // namespace PatchSystem
