// The command line a detached start hands Windows. A pure function, so it is
// tested on every system, and under Wine next to the start that uses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MainLogic/Platform/DetachedProcess.h"

namespace {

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

}  // namespace
