// What the system tells about another running process, known by its number:
// the process that started it, the name of its executable, its command line
// and a mark of the moment it started; and the rules that tell a shell from
// these.
//
// A launcher that runs a command through a shell (system(), a "shell"
// option of a process library, cmd /c) is not the command's parent: the
// shell is. The hand-over looks one step further up when its parent is such
// a shell, and gives the watchdog each process's start mark along with its
// number, so that a number the system has since given to another process is
// not taken for the one that was meant.
//
// Every query answers nothing when the process does not exist (any more:
// on Windows a process that has ended, even while a handle that another
// process holds keeps its number taken), belongs to another user the system
// does not let us inspect, or the system can't tell; none of them changes
// the thread's last error or errno.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The number of the process that started process `pid`. Linux: the fourth
// field of /proc/<pid>/stat (1 or a reaper once that process has ended).
// Windows: the parent number of the process's entry in a Toolhelp snapshot,
// and nothing when the process now numbered so started after process `pid`
// (the parent has ended and its number went to another process).
std::optional<std::int64_t> ParentProcessIdOf(std::int64_t pid);

// The file name (without folders) of the executable that process `pid`
// runs, as UTF-8. Linux: the name of /proc/<pid>/exe, else the process's
// own name in /proc/<pid>/comm. Windows: the name of its full image path
// (QueryFullProcessImageNameW), else the name in a Toolhelp snapshot.
std::optional<std::string> ProcessImageName(std::int64_t pid);

// The command line of process `pid`, as UTF-8. Linux: its arguments, the
// program first (/proc/<pid>/cmdline). Windows: one element, the whole
// command line as the process was given it (the process's command-line
// information, which Windows 8.1 and later report).
std::optional<std::vector<std::string>> ProcessCommandLine(std::int64_t pid);

// A number that stays the same for as long as process `pid` runs and is
// another for a later process given the same number. Linux: its start in
// clock ticks after boot (field 22 of /proc/<pid>/stat). Windows: its
// creation time (GetProcessTimes) in 100 ns units. Compared only with
// another mark from the same system.
std::optional<std::uint64_t> ProcessStartMark(std::int64_t pid);

// The rules below are pure functions, tested on every system; this
// system's own are those of `kWindowsProcessRules`.
#ifdef _WIN32
inline constexpr bool kWindowsProcessRules = true;
#else
inline constexpr bool kWindowsProcessRules = false;
#endif

// True when `imageName` (a file name, as ProcessImageName gives it) is a
// command shell's. POSIX rules (`windowsRules` false): sh, bash, dash, zsh,
// ksh, mksh or ash, exactly. Windows rules: cmd.exe, powershell.exe or
// pwsh.exe, letter case ignored, the ".exe" optional.
bool IsShellName(const std::string& imageName, bool windowsRules);

// True when a shell started with `commandLine` (as ProcessCommandLine gives
// it) runs a command written on its command line, and that command is not
// the script `launcherPath` (a launcher written as a script is run by a
// shell, with `cmd /c launcher.bat` on Windows): the shell then only stands
// between whoever started it and the command. POSIX rules: an option -c
// (alone or among other one-letter options, such as -ec) before the first
// argument that is no option; the command is the first word of the argument
// that follows the options. Windows rules: /c or /k (cmd.exe), or -Command,
// -CommandWithArgs, -EncodedCommand or an abbreviation of them
// (PowerShell), letter case ignored; the command is the first word after
// it. The command is the script when the file names of the two are the same
// (letter case ignored under Windows rules). A shell that runs a script file
// (sh launcher.sh, powershell -File launcher.ps1) or runs interactively is
// no go-between.
bool IsGoBetweenShell(const std::vector<std::string>& commandLine, const std::string& launcherPath,
                      bool windowsRules);

}  // namespace Platform
