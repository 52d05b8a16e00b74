#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "MainLogic/Platform/ScopedFd.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "MainLogic/Platform/Console.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

TEST(AnsiSequenceFor, MapsWindowsColourBitsToSgrCodes) {
  struct Row {
    std::uint16_t attributes;
    const char* sequence;
  };
  const Row rows[] = {
      {0x07, "\x1b[0;37;40m"},   // grey on black, the initial attributes
      {0x0F, "\x1b[0;97;40m"},   // bright white
      {0x0C, "\x1b[0;91;40m"},   // bright red, warnings
      {0xC0, "\x1b[0;30;101m"},  // black on bright red, critical lines
      {0x00, "\x1b[0;30;40m"},
      {0x01, "\x1b[0;34;40m"},  // blue
      {0x02, "\x1b[0;32;40m"},  // green
      {0x04, "\x1b[0;31;40m"},  // red
      {0x03, "\x1b[0;36;40m"},  // blue + green = cyan
      {0x05, "\x1b[0;35;40m"},  // blue + red = magenta
      {0x06, "\x1b[0;33;40m"},  // green + red = yellow
      {0x08, "\x1b[0;90;40m"},  // intensity alone: dark grey
      {0x10, "\x1b[0;30;44m"},
      {0x20, "\x1b[0;30;42m"},
      {0x40, "\x1b[0;30;41m"},
      {0x80, "\x1b[0;30;100m"},
      {0x9E, "\x1b[0;93;104m"},
      {0xFF, "\x1b[0;97;107m"},
      // Bits above the colours (grid lines, reverse video) are not shown.
      {0x8007, "\x1b[0;37;40m"},
      {0x4F1C, "\x1b[0;91;44m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << row.attributes);
    EXPECT_EQ(Platform::AnsiSequenceFor(row.attributes), row.sequence);
  }
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(Console, StandardOutputToAFileIsNoConsole) {
  TempDir temp;
  const fs::path report = temp.path() / "report.txt";
  const fs::path output = temp.path() / "stdout.txt";
  ChildProcess child(SelfPath(), HelperArguments("console", {Utf8(report)}), output);
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Wait(), 0);
  const std::vector<std::string> words = SplitWords(ReadFileBytes(report));
  ASSERT_EQ(words.size(), 7u) << ReadFileBytes(report);
  EXPECT_EQ(words[0], "0") << "Get reported a console";
  EXPECT_EQ(words[2], "0") << "Set reported a console";
  EXPECT_EQ(words[3], "0") << "Get after Set reported a console";
  EXPECT_EQ(words[6], "0") << "a file was taken for a discarded stream";
  EXPECT_EQ(ReadFileBytes(output), "") << "attributes were written to a file";
}

// Only the null device itself discards: a file, a terminal or a pipe has a
// reader, or may have one.
TEST(Console, StandardOutputToTheNullDeviceIsDiscarded) {
  TempDir temp;
  const fs::path report = temp.path() / "report.txt";
#ifdef _WIN32
  const fs::path nullDevice = "NUL";
#else
  const fs::path nullDevice = "/dev/null";
#endif
  ChildProcess child(SelfPath(), HelperArguments("console", {Utf8(report)}), nullDevice);
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Wait(), 0);
  const std::vector<std::string> words = SplitWords(ReadFileBytes(report));
  ASSERT_EQ(words.size(), 7u) << ReadFileBytes(report);
  EXPECT_EQ(words[0], "0") << "the null device was taken for a console";
  EXPECT_EQ(words[6], "1") << "the null device was not taken for a discarded stream";
}

#ifndef _WIN32
// A terminal shows attribute changes as ANSI sequences; its attributes start
// at grey on black and are read back as they were set.
TEST(Console, TerminalGetsAnsiSequences) {
  const Platform::ScopedFd masterEnd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int master = masterEnd.Get();
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const fs::path terminal = ::ptsname(master);
  TempDir temp;
  const fs::path report = temp.path() / "report.txt";
  ChildProcess child(SelfPath(), HelperArguments("console", {Utf8(report)}), terminal);
  ASSERT_TRUE(child.Started());
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Read while the child runs: a full terminal buffer would block it.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      char buffer[256];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0) {
        shown.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
    }
    if (fs::exists(report)) break;
  }
  EXPECT_EQ(child.Wait(), 0);
  const std::vector<std::string> words = SplitWords(ReadFileBytes(report));
  ASSERT_EQ(words.size(), 7u) << ReadFileBytes(report);
  EXPECT_EQ(words[0], "1");
  EXPECT_EQ(words[1], "7");
  EXPECT_EQ(words[2], "1");
  EXPECT_EQ(words[3], "1");
  EXPECT_EQ(words[4], "12");
  EXPECT_EQ(words[6], "0") << "a terminal was taken for a discarded stream";
  EXPECT_NE(shown.find(Platform::AnsiSequenceFor(12)), std::string::npos) << shown;
}
#endif

TEST(ConsoleLock, IsRecursiveAndExcludesOtherThreads) {
  Platform::LockConsole();
  Platform::LockConsole();
  std::atomic<bool> otherHasLock{false};
  std::thread other([&] {
    Platform::LockConsole();
    otherHasLock = true;
    Platform::UnlockConsole();
  });
  Platform::UnlockConsole();
  // Still held once: the other thread must not get in, however long it
  // tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherHasLock);
  Platform::UnlockConsole();
  other.join();
  EXPECT_TRUE(otherHasLock);
}

}  // namespace
