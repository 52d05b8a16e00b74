// The small services: session number, system facts, last error, debugger.
#ifndef _WIN32
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>

#include <cerrno>
#include <ctime>
#include <string>

#include "MainLogic/Platform/Debugger.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Platform/LocalTime.h"
#include "MainLogic/Platform/NewFile.h"
#include "MainLogic/Platform/Session.h"
#include "MainLogic/Platform/SystemDescription.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

TEST(Session, IsStableAndSharedWithChildProcesses) {
  std::uint32_t first = 0xFFFFFFFF;
  std::uint32_t second = 0xFFFFFFFE;
  ASSERT_TRUE(Platform::CurrentSessionNumber(&first));
  ASSERT_TRUE(Platform::CurrentSessionNumber(&second));
  EXPECT_EQ(first, second);
#ifndef _WIN32
  EXPECT_EQ(first, static_cast<std::uint32_t>(::getuid()));
#endif
  TempDir temp;
  const fs::path report = temp.path() / "session.txt";
  ChildProcess child(SelfPath(), HelperArguments("session", {Utf8(report)}));
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(ReadFileBytes(report), std::to_string(first));
}

// The test binary itself: a crash must not pass for success (Wine's crash
// handling may end a crashed program with 0).
TEST(TestBinary, CrashEndsWithAFailure) {
  ChildProcess child(SelfPath(), HelperArguments("crash", {}));
  ASSERT_TRUE(child.Started());
  EXPECT_NE(child.Wait(), 0);
}

TEST(ProbeSystem, DescribesThisMachine) {
  const Platform::SystemRecord record = Platform::ProbeSystem();
#ifdef _WIN32
  ASSERT_TRUE(record.isWindows);
  const Platform::WindowsVersionRecord& windows = record.windows;
  ASSERT_TRUE(windows.versionRead);
  EXPECT_GE(windows.majorVersion, 5u);
  EXPECT_GT(windows.buildNumber, 0u);
  EXPECT_EQ(windows.platformId, 2u);  // VER_PLATFORM_WIN32_NT
  EXPECT_GE(windows.productType, 1u);
  EXPECT_LE(windows.productType, 3u);
  // x64 (9) or, for an x64 program on ARM64 Windows, ARM64 (12).
  EXPECT_TRUE(windows.processorArchitecture == 9 || windows.processorArchitecture == 12)
      << windows.processorArchitecture;
  if (windows.majorVersion >= 6) {
    EXPECT_TRUE(windows.hasProductInfo);
  }
  // Wine's registry has neither build lab text; Windows has both.
  if (!RunningOnWine()) {
    EXPECT_FALSE(windows.buildLabEx.empty());
    EXPECT_FALSE(windows.buildLab.empty());
  }
#else
  ASSERT_FALSE(record.isWindows);
  EXPECT_FALSE(record.posix.prettyName.empty());
  EXPECT_EQ(record.posix.prettyName.find('"'), std::string::npos) << record.posix.prettyName;
  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(record.posix.kernelRelease, names.release);
  EXPECT_EQ(record.posix.wordBits, static_cast<int>(sizeof(void*) * 8));
#endif
}

TEST(Environment, TellsWhetherAVariableExists) {
  EXPECT_TRUE(Platform::EnvironmentVariableIsSet("PATH"));
  EXPECT_FALSE(Platform::EnvironmentVariableIsSet("WATCHDOG_PLATFORM_TEST_NEVER_SET"));
}

// Whatever the time zone: the broken-down time converts back to the same
// moment, and its seconds are the moment's (every zone is offset by whole
// minutes). A conversion that left the structure empty, midnight, fails both.
TEST(LocalTime, IsTheSameMomentInTheLocalZone) {
  const std::time_t moments[] = {1700000000, 951794745, std::time(nullptr)};
  for (const std::time_t moment : moments) {
    SCOPED_TRACE(static_cast<long long>(moment));
    std::tm local{};
    ASSERT_TRUE(Platform::LocalTime(moment, &local));
    EXPECT_EQ(local.tm_sec, static_cast<int>(moment % 60));
    EXPECT_EQ(std::mktime(&local), moment);
  }
}

TEST(LastError, ClearReadAndAFailedCall) {
  Platform::ClearLastError();
  EXPECT_EQ(Platform::ReadLastError().system, 0);
  EXPECT_EQ(Platform::ReadLastError().crt, 0);

  TempDir temp;
  const fs::path missing = temp.path() / "missing" / "file.txt";
  EXPECT_EQ(Platform::OpenForAppend(missing.c_str()).get(), nullptr);
  const Platform::LastErrorValues values = Platform::ReadLastError();
#ifdef _WIN32
  EXPECT_EQ(values.system, 3);  // ERROR_PATH_NOT_FOUND
#else
  EXPECT_EQ(values.system, ENOENT);
#endif
  EXPECT_EQ(values.crt, ENOENT);
  // Reading does not change them.
  EXPECT_EQ(Platform::ReadLastError().system, values.system);
  EXPECT_EQ(Platform::ReadLastError().crt, values.crt);
}

TEST(Debugger, OutputNeverFails) {
  // Whether or not a log or debugger listens, these return; texts that are
  // long, empty or not valid Unicode included.
  Platform::DebugOutputNarrow("");
  Platform::DebugOutputNarrow("(main) 12:00:00 d: platform test line\n");
  Platform::DebugOutputNarrow(std::string(100000, 'x').c_str());
  Platform::DebugOutputWide(L"");
  Platform::DebugOutputWide(L"wide \u00e4\u4e2d line\n");
  const wchar_t odd[] = {0xD800, L'a', static_cast<wchar_t>(0x7FFF), 0};
  Platform::DebugOutputWide(odd);
  Platform::DebugOutputWide(std::wstring(100000, L'y').c_str());
}

#ifndef _WIN32
// The debugger output of POSIX is the system log: one datagram per text,
// facility user at debug priority, tagged with the program's name, wide
// texts as UTF-8 (anything that is no character as U+FFFD).
TEST(Debugger, OutputReachesTheSystemLog) {
  TempDir temp;
  const fs::path report = temp.path() / "syslog.txt";
  ChildProcess child(SelfPath(), HelperArguments("syslog", {Utf8(report)}));
  ASSERT_TRUE(child.Started());
  const int exitCode = child.Wait();
  if (exitCode == kHelperNotPermitted) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(exitCode, 0);
  const std::string prefix = "<15>" + SelfPath().filename().string() + "[";
  const std::string text = ReadFileBytes(report);
  const std::size_t lineEnd = text.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << text;
  const std::string first = text.substr(0, lineEnd);
  const std::string second = text.substr(lineEnd + 1);
  EXPECT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
  EXPECT_EQ(second.compare(0, prefix.size(), prefix), 0) << second;
  // The log adds its own line end.
  EXPECT_EQ(first.substr(first.find("]: ")), "]: (main) narrow text");
  EXPECT_EQ(second.substr(second.find("]: ")),
            "]: w\xc3\xa4\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\n");
  EXPECT_EQ(ReadFileBytes(FromUtf8(Utf8(report) + ".receiver")), "yes");
}
#endif

#ifdef _WIN32
TEST(Debugger, AttachedDebugger) {
  GTEST_SKIP() << "needs a debugger process; without one a breakpoint ends the program";
}
#else
// A child that makes this process its tracer sees a debugger, and a break
// stops it with a trap until the tracer lets it go on.
TEST(Debugger, TracerIsSeenAndBreakStopsForIt) {
  EXPECT_FALSE(Platform::IsDebuggerAttached()) << "is this test running under a debugger?";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    if (!Platform::IsDebuggerAttached()) ::_exit(1);
    Platform::BreakIntoDebugger();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "ptrace is not allowed here";
  ASSERT_TRUE(WIFSTOPPED(status)) << "no break; status " << status;
  EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
  ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the tracer was not seen";
}
#endif

// The environment travels as UTF-16 on Windows: a value outside the ANSI
// code page reaches a child as it was set, and the child knows its parent.
TEST(Environment, AValueSetHereReachesAChildWhole) {
  TempDir temp;
  const std::string value = "Grüße \xE6\x97\xA5\xE6\x9C\xAC C:\\Spiele";
  ASSERT_TRUE(Platform::WriteEnvironmentVariable("WATCHDOG_TEST_VALUE", value));
  EXPECT_EQ(Platform::ReadEnvironmentVariable("WATCHDOG_TEST_VALUE"), value);
  const fs::path report = temp.path() / "ids";
  const fs::path stop = temp.path() / "stop";
  TouchFile(stop);
  ChildProcess child(SelfPath(), HelperArguments("ids", {Utf8(report), Utf8(stop)}));
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_TRUE(Platform::WriteEnvironmentVariable("WATCHDOG_TEST_VALUE", std::nullopt));
  EXPECT_FALSE(Platform::ReadEnvironmentVariable("WATCHDOG_TEST_VALUE"));

  std::istringstream ids(ReadFileBytes(report));
  std::int64_t pid = 0, parent = 0;
  ids >> pid >> parent;
  ids.get();
  std::string seen;
  std::getline(ids, seen);
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, Platform::CurrentProcessId());
  EXPECT_EQ(parent, Platform::CurrentProcessId());
  EXPECT_EQ(seen, value);
}

TEST(Environment, TheExecutableIsNamedWithoutAnyFramework) {
  const std::string path = Platform::CurrentExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::equivalent(FromUtf8(path), SelfPath()));
}

TEST(NewFile, IsCreatedOnlyWhereNothingHasTheName) {
  TempDir temp;
  const fs::path file = temp.path() / "20130305T140731_watchdog.txt";
  EXPECT_EQ(Platform::CreateNewFile(file.c_str()), Platform::NewFileResult::Created);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  WriteFileBytes(file, "a run's lines");
  EXPECT_EQ(Platform::CreateNewFile(file.c_str()), Platform::NewFileResult::Exists);
  EXPECT_EQ(ReadFileBytes(file), "a run's lines");
  EXPECT_EQ(Platform::CreateNewFile(temp.path().c_str()), Platform::NewFileResult::Exists);
  EXPECT_EQ(Platform::CreateNewFile((temp.path() / "no" / "such").c_str()),
            Platform::NewFileResult::Failed);
}

}  // namespace
