// Which processes are the launcher, seen from a program that it ran.
//
// A launcher that hands over through the command line tool runs it either
// itself or through a shell (system(), a process library's "shell" option,
// cmd /c). In the second case the tool's parent is the shell, which ends
// right after the tool, while the launcher goes on running until it exits
// on its own; the watchdog must wait for the launcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace LauncherKit {

// The processes to wait for when process `parentPid` ran the hand-over for
// the launcher executable `launcherPath`, from `parentPid` up to the
// launcher: `parentPid` alone, unless it is a shell (Platform::IsShellName)
// that only runs a command line (Platform::IsGoBetweenShell; a shell whose
// command line can't be read counts as one), in which case the process that
// started it follows, looked at in the same way, for a few steps at most.
// Numbers below 2 (none, or the system's first process, which adopts the
// processes whose parent has ended) end the list and are not in it; so is
// a parent that can't be told. Empty when `parentPid` is below 2.
std::vector<std::int64_t> LauncherProcessesFrom(std::int64_t parentPid,
                                                const std::string& launcherPath);

}  // namespace LauncherKit
