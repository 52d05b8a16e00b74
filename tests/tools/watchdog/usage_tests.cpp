// What the watchdog says to a person who runs it by hand: --help and
// --version answer at once without reading standard input, and a terminal
// on standard input gets a hint instead of silence. A launcher's hand-over
// (no such argument, standard input a pipe) is not affected.
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"
#include "tools/watchdog/Usage.h"

namespace fs = boost::filesystem;

namespace {

// A copy of the watchdog in a directory of its own, so that its log
// directory (../logs beside it) lies inside the test's directory.
class WatchdogProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    fs::copy_file(WATCHDOG_EXE, watchdog());
  }
  fs::path watchdog() const {
    return dir_.path() / "bin" / Platform::ExecutableFileName("watchdog");
  }
  fs::path logs() const { return dir_.path() / "logs"; }

  TestSupport::TempDir dir_;
};

TEST(AnswerInformationRequest, AnswersOnlyTheInformationArguments) {
  struct Row {
    std::vector<std::string> arguments;
    bool answered;
    const char* starts;
  };
  const Row rows[] = {
      {{"watchdog"}, false, ""},
      {{"watchdog", "--help"}, true, "Usage: watchdog < document\n"},
      {{"watchdog", "-h"}, true, "Usage: watchdog < document\n"},
      {{"watchdog", "--help", "more"}, true, "Usage: watchdog < document\n"},
      {{"watchdog", "--version"}, true, "watchdog " WATCHDOG_VERSION " (Boost "},
      {{"watchdog", "--versions"}, false, ""},
      {{"watchdog", "help"}, false, ""},
      {{"watchdog", "-help"}, false, ""},
      {{"watchdog", "", "--help"}, false, ""},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const auto& argument : row.arguments) trace += "[" + argument + "]";
    SCOPED_TRACE(trace);
    std::vector<std::string> storage = row.arguments;
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::ostringstream out;
    const std::optional<int> code =
        AnswerInformationRequest(static_cast<int>(storage.size()), argv.data(), out);
    EXPECT_EQ(row.answered, code.has_value());
    if (row.answered) {
      EXPECT_EQ(0, *code);
      EXPECT_EQ(0u, out.str().rfind(row.starts, 0)) << out.str();
    } else {
      EXPECT_EQ("", out.str());
    }
  }
}

TEST_F(WatchdogProgram, HelpAndVersionExitAtOnceWithoutReadingStandardInput) {
  for (const char* argument : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(argument);
    TestSupport::ChildOptions options;
    options.arguments = {argument};
    options.closeInput = false;  // a reader would wait for ever
    options.timeoutMs = 20000;
    const auto start = std::chrono::steady_clock::now();
    const TestSupport::ChildResult result = TestSupport::RunChild(watchdog(), options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ("", result.err);
    if (std::string(argument) == "--version") {
      EXPECT_EQ(0u, result.out.rfind("watchdog " WATCHDOG_VERSION " (Boost 1.", 0)) << result.out;
      EXPECT_NE(std::string::npos, result.out.find(", Qt 6.")) << result.out;
    } else {
      EXPECT_EQ(WatchdogUsage(), result.out);
    }
    // No logging is set up for an answer: no log directory, no log file.
    EXPECT_FALSE(fs::exists(logs()));
  }
}

TEST_F(WatchdogProgram, AHandOverThroughAPipeGetsNoHint) {
  // Empty input from a pipe: the run fails as before (no document), and the
  // hint for people at a terminal is not written.
  TestSupport::ChildOptions options;
  options.arguments = {"--something-else"};
  const TestSupport::ChildResult result = TestSupport::RunChild(watchdog(), options);
  ASSERT_TRUE(result.started);
  EXPECT_TRUE(TestSupport::IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_EQ(std::string::npos, result.err.find("waiting for the hand-over document")) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("unrecognized XML syntax")) << result.err;
  EXPECT_TRUE(fs::exists(logs()));
}

TEST_F(WatchdogProgram, ATerminalOnStandardInputGetsAHint) {
  // script(1) runs the watchdog with a new terminal as its standard input
  // and copies what the watchdog writes there to its own output. Its own
  // input ends at once, which script passes on as the end of the input.
  const std::string runner = TestSupport::TerminalRunner();
  if (runner.empty()) GTEST_SKIP() << "no program here gives a child a terminal as its input";
  TestSupport::ChildOptions options;
  options.arguments = {"-q", "-e", "-c", watchdog().string(), "/dev/null"};
  options.timeoutMs = 30000;
  const TestSupport::ChildResult result = TestSupport::RunChild(runner, options);
  ASSERT_TRUE(result.started);
  // The terminal turns each line end into CR LF (and the child runner turns
  // CR LF back into LF): the hint is compared by its lines.
  std::istringstream hintLines(StandardInputHint());
  for (std::string line; std::getline(hintLines, line);)
    EXPECT_NE(std::string::npos, result.out.find(line + "\n")) << line << '\n' << result.out;
  // The hint comes before the document is read, after the log directory line.
  const std::size_t hint = result.out.find("waiting for the hand-over document");
  const std::size_t reading = result.out.find("Read watchdog info");
  ASSERT_NE(std::string::npos, hint) << result.out;
  ASSERT_NE(std::string::npos, reading) << result.out;
  EXPECT_LT(reading, hint);
}

}  // namespace
