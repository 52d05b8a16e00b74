// The command line: the one a detached start hands Windows (a pure function,
// so it is tested on every system, and under Wine next to the start that uses
// it), and the program's own path and arguments as a program reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MainLogic/Platform/CommandLine.h"
#include "MainLogic/Platform/DetachedProcess.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

TEST(WindowsCommandLine, QuotesAsCommandLineToArgvSplits) {
  const struct {
    std::vector<std::string> arguments;
    const char* line;
  } rows[] = {
      {{"C:\\App\\app.exe"}, "C:\\App\\app.exe"},
      {{"app", "-a", "two words"}, "app -a \"two words\""},
      {{"app", ""}, "app \"\""},
      {{"app", "say \"hi\""}, "app \"say \\\"hi\\\"\""},
      {{"app", "C:\\dir with space\\"}, "app \"C:\\dir with space\\\\\""},
      {{"app", "a\\\\b"}, "app a\\\\b"},
      {{"app", "tab\there"}, "app \"tab\there\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(Platform::QuoteWindowsCommandLine(row.arguments), row.line);
  }
}

// A program in a folder named in Greek and Chinese, started with arguments
// that no ANSI code page holds together: its path and its arguments reach it
// unchanged (on Windows only the wide forms carry them).
TEST(ProgramArguments, ReachTheProgramUnchangedWhateverTheirLetters) {
  TempDir temp;
  const fs::path folder = temp.path() / FromUtf8("Ελληνικά 漢字 dir");
  fs::create_directory(folder);
  const fs::path copy = folder / SelfPath().filename();
  fs::copy_file(SelfPath(), copy);
  const fs::path report = folder / "report.txt";
  const std::vector<std::string> given = {"Grüße 漢字",   "",         "say \"hi\"",
                                          "C:\\Spiele\\", "Ελληνικά", "a\\\"b"};
  std::vector<std::string> arguments = HelperArguments("arguments", {Utf8(report)});
  arguments.insert(arguments.end(), given.begin(), given.end());
  ChildProcess child(copy, arguments);
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Wait(), 0);

  std::vector<std::string> lines;
  const std::string text = ReadFileBytes(report);
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2 + arguments.size()) << text;
  // The path as the system names the file (its form may differ in case).
  EXPECT_TRUE(fs::equivalent(FromUtf8(lines[0]), copy)) << lines[0];
  EXPECT_NE(lines[0].find("Ελληνικά 漢字 dir"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], Utf8(copy));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    SCOPED_TRACE(arguments[i]);
    EXPECT_EQ(lines[2 + i], arguments[i]);
  }
}

}  // namespace
