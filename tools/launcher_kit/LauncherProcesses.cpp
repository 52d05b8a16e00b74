/*
 * Walks up the process tree from a given process, listing each one it passes, until it meets one
 * that is not a shell merely running a command line.
 */
#include "tools/launcher_kit/LauncherProcesses.h"

#include <optional>

#include "MainLogic/Platform/ProcessInfo.h"

namespace LauncherKit {

namespace {

// Shells that run a shell (sh -c "bash -c '...'") are followed this far.
constexpr int kMostShells = 4;

bool IsGoBetween(std::int64_t pid, const std::string& launcherPath) {
  const std::optional<std::string> name = Platform::ProcessImageName(pid);
  if (!name || !Platform::IsShellName(*name, Platform::kWindowsProcessRules)) return false;
  const std::optional<std::vector<std::string>> commandLine = Platform::ProcessCommandLine(pid);
  return !commandLine ||
         Platform::IsGoBetweenShell(*commandLine, launcherPath, Platform::kWindowsProcessRules);
}

}  // namespace

std::vector<std::int64_t> LauncherProcessesFrom(std::int64_t parentPid,
                                                const std::string& launcherPath) {
  std::vector<std::int64_t> processes;
  std::int64_t pid = parentPid;
  // A process is listed before it is judged, so the first one that is no go-between still gets in.
  // With kMostShells at 4, at most five are listed. An unknown parent becomes 0 and ends the walk.
  for (int step = 0; pid > 1; ++step) {
    processes.push_back(pid);
    if (step == kMostShells || !IsGoBetween(pid, launcherPath)) break;
    pid = Platform::ParentProcessIdOf(pid).value_or(0);
  }
  return processes;
}

}  // namespace LauncherKit
