/*
 * Checks the process lookups from two sides. The shell rules are fed tables of names and command
 * lines; they start no process, and the rule set is an argument, so Windows and POSIX rows run on
 * either system. The lookups by process number are asked about a real child, this same binary in
 * its ids helper mode, first while it is held alive and again after it has ended. The two are
 * coordinated through files: the child's report gives its number, and the stop file lets it go.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MainLogic/Platform/ProcessInfo.h"
#include "MainLogic/Platform/ProcessWatch.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

// Brackets keep word borders visible in failure messages: sh, -c and "a b" become [sh][-c][a b].
// An empty list gives an empty text.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "]";
  return text;
}

TEST(ShellRules, TellShellsByTheirExecutableNames) {
  struct Row {
    const char* name;
    bool windowsRules;
    bool shell;
  };
  const Row rows[] = {
      {"sh", false, true},
      {"bash", false, true},
      {"dash", false, true},
      {"zsh", false, true},
      {"python3", false, false},
      {"Bash", false, false},
      {"sh.exe", false, false},
      {"launcher.sh", false, false},
      {"", false, false},
      {"cmd.exe", true, true},
      {"CMD.EXE", true, true},
      {"cmd", true, true},
      {"powershell.exe", true, true},
      {"PowerShell.exe", true, true},
      {"pwsh.exe", true, true},
      {"launcher.exe", true, false},
      {"cmd.exe.bak", true, false},
      {"bash.exe", true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.shell, Platform::IsShellName(row.name, row.windowsRules))
        << row.name << (row.windowsRules ? " (Windows rules)" : " (POSIX rules)");
  }
}

TEST(ShellRules, AShellThatRunsACommandLineStandsBetweenTheLauncherAndTheCommand) {
  struct Row {
    // POSIX rows hold one string per argument. Windows rows hold the whole line as a single
    // string, so splitting and unquoting it is part of what is tested.
    std::vector<std::string> commandLine;
    const char* launcher;
    bool windowsRules;
    // True when the shell merely carries a command for the launcher. False when it runs the
    // launcher itself or has no command text, as with a lone sh -c. Options before the command
    // must be stepped over: in bash -o pipefail -c, pipefail is the value of -o and not a script.
    bool goBetween;
  };
  const Row rows[] = {
      // system(), popen(), shell=True, exec() of the process libraries.
      {{"/bin/sh", "-c", "watchdog-handover start /g/update --exec /g/launcher.py"},
       "/g/launcher.py",
       false,
       true},
      {{"sh", "-c", "'/opt/my game/watchdog-handover' start x"}, "/g/launcher", false, true},
      {{"bash", "-lc", "exec watchdog-handover start x"}, "/g/launcher", false, true},
      {{"bash", "-o", "pipefail", "-c", "watchdog-handover start x"}, "/g/launcher", false, true},
      {{"zsh", "-c", "--", "watchdog-handover start x"}, "/g/launcher", false, true},
      // The launcher is a script its shell runs: the shell is the launcher.
      {{"/bin/sh", "/g/launcher.sh", "--profile", "one"}, "/g/launcher.sh", false, false},
      {{"bash", "-e", "./launcher.sh"}, "/g/launcher.sh", false, false},
      {{"sh", "-c", "/g/launcher.sh --profile one"}, "/g/launcher.sh", false, false},
      {{"sh", "-c", "exec ./launcher.sh"}, "/g/launcher.sh", false, false},
      // Interactive, or reading its commands from standard input.
      {{"-bash"}, "/g/launcher", false, false},
      {{"bash", "-s"}, "/g/launcher", false, false},
      {{"sh", "-c"}, "/g/launcher", false, false},
      // Windows: cmd /c as system(), Python, Node and .NET run it.
      {{"C:\\Windows\\system32\\cmd.exe /c \"C:\\G\\watchdog-handover.exe start x\""},
       "C:\\G\\launcher.exe",
       true,
       true},
      {{"cmd.exe /d /s /c \"\"C:\\My Game\\watchdog-handover.exe\" start x\""},
       "C:\\My Game\\launcher.exe",
       true,
       true},
      {{"CMD /C watchdog-handover start x"}, "C:\\G\\launcher.exe", true, true},
      {{"cmd /k watchdog-handover start x"}, "C:\\G\\launcher.exe", true, true},
      {{"powershell.exe -NoProfile -Command \"& 'C:\\G\\watchdog-handover.exe' start x\""},
       "C:\\G\\launcher.exe",
       true,
       true},
      {{"pwsh -c watchdog-handover start x"}, "C:\\G\\launcher.exe", true, true},
      {{"pwsh -EncodedCommand ZQBjAGgAbwA="}, "C:\\G\\launcher.ps1", true, true},
      // Windows: a batch file or PowerShell script that is the launcher.
      {{"C:\\Windows\\system32\\cmd.exe /c \"C:\\G\\Launcher.BAT\" --profile one"},
       "C:\\G\\launcher.bat",
       true,
       false},
      {{"cmd /c call launcher"}, "C:\\G\\launcher.cmd", true, false},
      {{"cmd.exe /c \"C:\\My Game\\launcher.bat\" --profile one"},
       "C:\\My Game\\launcher.bat",
       true,
       false},
      {{"pwsh -Command \"& 'C:\\My Game\\launcher.ps1' -Profile one\""},
       "C:\\My Game\\launcher.ps1",
       true,
       false},
      {{"powershell.exe -ExecutionPolicy Bypass -File C:\\G\\launcher.ps1"},
       "C:\\G\\launcher.ps1",
       true,
       false},
      {{"powershell.exe -Command \"& 'C:\\G\\launcher.ps1'\""}, "C:\\G\\launcher.ps1", true, false},
      {{"cmd.exe"}, "C:\\G\\launcher.exe", true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.goBetween,
              Platform::IsGoBetweenShell(row.commandLine, row.launcher, row.windowsRules))
        << Joined(row.commandLine) << " for " << row.launcher
        << (row.windowsRules ? " (Windows rules)" : " (POSIX rules)");
  }
}

TEST(ProcessInfo, TellsOfAChildItsParentImageCommandLineAndStart) {
  TempDir temp;
  const fs::path report = temp.path() / "ids";
  const fs::path stop = temp.path() / "stop";
  // The ids helper stays alive until the stop file appears, so the lookups below meet a running
  // process. Declared after temp, the child is destroyed first, which kills it if an assertion
  // leaves the test early.
  ChildProcess child(SelfPath(), HelperArguments("ids", {Utf8(report), Utf8(stop)}));
  ASSERT_TRUE(child.Started());
  std::int64_t pid = 0;
  // The report starts with the helper's own number, and reading stops at the first space: "4321
  // 4300 (unset)" yields 4321. If no report arrives in time, pid stays 0 and the assertion ends
  // the test.
  std::istringstream(WaitForReport(report)) >> pid;
  ASSERT_GT(pid, 0);

  EXPECT_EQ(Platform::ParentProcessIdOf(pid),
            std::optional<std::int64_t>(static_cast<std::int64_t>(CurrentProcessId())));
  EXPECT_EQ(Platform::ProcessImageName(pid),
            std::optional<std::string>(Utf8(SelfPath().filename())));
  // Windows before 8.1 does not tell another process's command line.
  const std::optional<std::vector<std::string>> commandLine = Platform::ProcessCommandLine(pid);
  EXPECT_TRUE(commandLine || Platform::kWindowsProcessRules);
  if (commandLine) {
    // Searching the joined text for the report path works whether the command line comes back as
    // separate words or as one string.
    EXPECT_NE(Joined(*commandLine).find(Utf8(report)), std::string::npos) << Joined(*commandLine);
  }
  const std::optional<std::uint64_t> mark = Platform::ProcessStartMark(pid);
  ASSERT_TRUE(mark);
  // The mark tells this process from a later one given the same number, so it has to read the same
  // every time while the process lives.
  EXPECT_EQ(Platform::ProcessStartMark(pid), mark);

  // The watch by number and mark: another mark is another process, which
  // counts as one that has ended.
  EXPECT_FALSE(Platform::ProcessWatch::OfProcess(pid, *mark).WaitForAnyEnd(0));
  EXPECT_TRUE(Platform::ProcessWatch::OfProcess(pid, *mark + 1).WaitForAnyEnd(0));

  TouchFile(stop);
  // Wait also reaps the child on POSIX; an unreaped one would keep its entry in the process table
  // and could still be found below. On Windows the child object still holds its process handle
  // here, so the lookups must come back empty even though the ended process's object still exists.
  EXPECT_EQ(child.Wait(), 0);
  // Ended and reaped: nothing is told of the number any more.
  EXPECT_FALSE(Platform::ProcessStartMark(pid));
  EXPECT_FALSE(Platform::ParentProcessIdOf(pid));
  // The right mark now gives the answer that the wrong mark gave while the child was running.
  EXPECT_TRUE(Platform::ProcessWatch::OfProcess(pid, *mark).WaitForAnyEnd(0));
}

// Neither number can belong to a child, and to POSIX calls such as kill they mean groups of
// processes, so each lookup has to come back empty.
TEST(ProcessInfo, NumbersOfNoProcessTellNothing) {
  for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(Platform::ParentProcessIdOf(pid));
    EXPECT_FALSE(Platform::ProcessImageName(pid));
    EXPECT_FALSE(Platform::ProcessCommandLine(pid));
    EXPECT_FALSE(Platform::ProcessStartMark(pid));
  }
}

}  // namespace
