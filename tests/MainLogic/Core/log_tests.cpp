/*
 * Checks the log's line format, time stamps, thresholds, channels and files. Tests of plain text
 * call the formatting functions directly, and those that need a logged line read it back from a
 * LogCapture. Tests of Init, of the log directory or of a process that ends start this same binary
 * again: RunHelperIn copies it into a temporary directory and sets WATCHDOG_LOG_HELPER, and main
 * then runs RunHelper in place of the tests. The parent judges the child by its exit code, its two
 * output streams and the files under logs. main must set g_self first, since the copy is made from
 * it.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <QTime>
#include <QtGlobal>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Detail/ConsoleColour.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/LogChannels.h"
#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace LogSystem;
using TestSupport::ReadFile;

namespace {

fs::path g_self;

// Helper modes: the test binary run again as a small program that sets up
// logging the way the watchdog does and then does one thing.
int RunHelper(const std::string& mode, int argc, char** argv) {
  // DefaultThresholdWritesDebugButNotPrivateToFileAndConsole counts the entries of this mode, so a
  // line added or removed here changes the six it expects. Other tests use the mode as a plain run
  // that logs something and ends with 0.
  if (mode == "levels") {
    Init(argc, argv, "../logs/watchdog.txt");
    LOG_MSG(Private, "private line");
    LOG_MSG(Debug, "debug line");
    // The placeholder gets no argument on purpose: the parent looks for "Process  started" with
    // two blanks.
    LOG_MSG(Message, MakeFormat("Process %s started"));
    LOG_MSG(Warning, MakeFormat("path %s here") % fs::path("a\"b&c"));
    // A number without a level of its own. The parent expects it to be written with the tag U and
    // the process to go on.
    Log(static_cast<LogLevel::T>(7), "odd level");
    Log(LogLevel::Message, "");
    Log(LogLevel::Message, "first\nsecond");
    // Standard output carries only this answer, because the console channel writes to standard
    // error.
    std::cout << GetLogDirectory() << std::flush;
    return 0;
  }
  if (mode == "critical") {
    Init(argc, argv, "../logs/watchdog.txt");
    LOG_MSG(Critical, "fatal line");
    // Reached only if the critical line did not end the process. The flush hands the text to the
    // parent at once, so its check for empty output would notice.
    std::cout << "still running" << std::flush;
    return 0;
  }
  if (mode == "assert") {
    Init(argc, argv, "../logs/watchdog.txt");
    const int one = 1;
    // The parent matches the text "one == 2" and the name RunHelper in the report, so a change to
    // either needs the same change in its pattern.
    LOG_ASSERT(one == 2);
    std::cout << "still running" << std::flush;
    return 0;
  }
  if (mode == "noargs") {
    // With a count of 0 Init gets no program path to work from, although argv itself is still
    // passed.
    Init(0, argv, "../logs/watchdog.txt");
    std::cout << g_logChannels.size() << "|" << GetLogDirectory() << std::flush;
    return 0;
  }
  // An unknown mode must not look like a good run, so it ends with something other than 0.
  return 99;
}

// Runs the helper as a copy named <dir>/bin/watchdog, so that the program
// directory (and with it the log directory) lies in `dir`. A copy, not a
// link: links are not made everywhere (Wine makes none).
TestSupport::ChildResult RunHelperIn(const fs::path& dir, const std::string& mode,
                                     std::map<std::string, std::string> env = {}) {
  fs::create_directories(dir / "bin");
  const fs::path program = dir / "bin" / Platform::ExecutableFileName("watchdog");
  // copy_file fails when the target exists, so a second run in the same directory uses the copy
  // already there.
  if (!fs::exists(program)) fs::copy_file(g_self, program);
  TestSupport::ChildOptions options;
  // Set after the caller's variables are taken over, so the mode wins over an entry of the same
  // name. Without it the child would run the tests.
  env["WATCHDOG_LOG_HELPER"] = mode;
  options.setEnv = env;
  // A threshold set in the tester's own environment would otherwise reach the child and change
  // which lines it writes.
  options.unsetEnv = {"TK_LAUNCHER_PRIVATE_LOGS", "TK_LAUNCHER_DEBUG_LOGS"};
  for (const auto& [name, value] : env) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    if (name.rfind("TK_", 0) == 0) options.unsetEnv.clear();
  }
  return TestSupport::RunChild(program, options);
}

std::vector<fs::path> LogFiles(const fs::path& logs) {
  std::vector<fs::path> files;
  // directory_iterator throws on a missing directory; an empty list lets the caller's own check
  // report that no log was written.
  if (!fs::exists(logs)) return files;
  for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
  return files;
}

// Matches up to the blank after the milliseconds, as in "(main) 14:07:31.042 ", and leaves out the
// level tag, so it fits an entry of any level.
const std::regex kLinePrefix(R"(\(main\) \d\d:\d\d:\d\d\.\d\d\d )");

}  // namespace

TEST(LogLine, HasThreadTimeTagAndMessage) {
  // The time is in microseconds since midnight: 14:07:31 is 50851 seconds, and with 42000 added
  // the argument is 50851042000. The LL is needed because that product does not fit a 32-bit int.
  EXPECT_EQ(Detail::BuildLine("main", ((14 * 60 + 7) * 60 + 31) * 1000000LL + 42000,
                              LogLevel::Message, "Finalize selfupdate files"),
            "(main) 14:07:31.042 m: Finalize selfupdate files\n");
  // An empty message still leaves the blank after the tag and the line end.
  EXPECT_EQ(Detail::BuildLine("7f01", 0, LogLevel::Warning, ""), "(7f01) 00:00:00.000 W: \n");
}

// The time stamp is this machine's local clock: it lies between the local
// times of day read just before and just after, by the framework's own
// reading of the clock. (A local-time conversion that comes back empty shows
// midnight.)
TEST(LogLine, TimeIsTheLocalClock) {
  // The capture has to exist before the message is logged, since this process has no channel of
  // its own to keep the line.
  TestSupport::LogCapture capture;
  const int before = QTime::currentTime().msecsSinceStartOfDay();
  LOG_MSG(Message, "now");
  const int after = QTime::currentTime().msecsSinceStartOfDay();
  ASSERT_EQ(capture.rawLines().size(), 1u);
  const std::string& line = capture.rawLines().front();
  std::smatch time;
  ASSERT_TRUE(
      std::regex_search(line, time, std::regex(R"(^\([^)]*\) (\d\d):(\d\d):(\d\d)\.(\d\d\d) )")))
      << line;
  // Brings the stamp to the unit of the two clock readings, milliseconds since midnight:
  // 14:07:31.042 gives 50851042.
  const int logged =
      ((std::stoi(time[1]) * 60 + std::stoi(time[2])) * 60 + std::stoi(time[3])) * 1000 +
      std::stoi(time[4]);
  // The stamp rounds to the nearest millisecond, the clock readings cut.
  const int latest = after + 1;
  if (before <= after) {
    EXPECT_TRUE(before <= logged && logged <= latest) << before << " " << line << after;
  } else {  // midnight passed in between
    // With before at 86399990 and latest at 6, a right stamp is either at least 86399990 or at
    // most 6. No number is both, hence "or" here where the usual case needs "and".
    EXPECT_TRUE(before <= logged || logged <= latest) << before << " " << line << after;
  }
}

// Levels 0 to 4 have tags of their own; a number outside them, negative ones included, gets U
// instead of reading past a table or failing.
TEST(LogLine, TagsByLevel) {
  const struct {
    int level;
    const char* tag;
  } rows[] = {{0, "p"}, {1, "d"}, {2, "m"}, {3, "W"}, {4, "C"}, {5, "U"}, {7, "U"}, {-1, "U"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    EXPECT_STREQ(Detail::LevelTag(row.level), row.tag);
  }
}

// 499 microseconds round down to 0 and 500 round up to 1. From 999500 on, rounding would give
// 1000, which has no place in three digits, so the result stays at 999 with no carry into the
// seconds. The last microsecond of the day, 86399999999, therefore never shows as 24:00:00.
TEST(LogLine, MillisecondsRoundHalfUpAndHoldAt999) {
  const struct {
    std::int64_t micros;
    const char* text;
  } rows[] = {
      {0, "00:00:00.000"},
      {499, "00:00:00.000"},
      {500, "00:00:00.001"},
      {41500, "00:00:00.042"},
      {999499, "00:00:00.999"},
      {999500, "00:00:00.999"},
      {999999, "00:00:00.999"},
      {86399999999LL, "23:59:59.999"},
      {(13 * 3600 + 5 * 60 + 9) * 1000000LL + 7000, "13:05:09.007"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.micros);
    EXPECT_EQ(FormatTimeOfDay(row.micros), row.text);
  }
}

// A missing argument prints as nothing, so both blanks around the placeholder remain, and a
// surplus one is dropped. Neither may throw, or a badly written log line could stop the program.
TEST(MakeFormat, ToleratesMissingAndSurplusArguments) {
  EXPECT_EQ((MakeFormat("Process %s started")).str(), "Process  started");
  EXPECT_EQ((MakeFormat("Process %s started") % "a" % "b").str(), "Process a started");
  EXPECT_EQ((MakeFormat("%s and %s") % 1).str(), "1 and ");
}

// The ampersand is the escape sign: it goes before a quote and before another ampersand, so a&b
// becomes "a&&b" with the quotes as part of the text.
TEST(MakeFormat, QuotesPathsWithAmpersandEscapes) {
  EXPECT_EQ((MakeFormat("Open log file error %s") % fs::path("a&b")).str(),
            "Open log file error \"a&&b\"");
  EXPECT_EQ((MakeFormat("%s") % fs::path("say \"hi\"")).str(), "\"say &\"hi&\"\"");
}

// The hot log lines quote their paths without a format: the text must be
// the very one a format gives.
TEST(QuotedPathText, EqualsAPathFedToAFormat) {
  // The rows mix text that needs escapes with text that must pass unchanged, and include the empty
  // path, where only the two quotes are left.
  const char* const rows[] = {"",
                              "plain/file.dat",
                              "a&b",
                              "say \"hi\"",
                              "&&\"\"",
                              "/tmp/staging/a0/b3/c7/file42.dat",
                              "C:\\Games\\launcher.exe",
                              "\xc3\xa4\xe2\x82\xac/\xf0\x9f\x98\x80 x&y",
                              "trailing/"};
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    const fs::path path(row);
    EXPECT_EQ(QuotedPathText(path), (MakeFormat("%s") % path).str());
  }
}

// 0xC0 is the 12 of level 3 moved up by four bits. Level 9 is not a known one and shows the value
// used for the rest.
TEST(ConsoleColours, AttributesByLevel) {
  const std::pair<int, std::uint16_t> rows[] = {{0, 3},  {1, 6},    {2, 7},
                                                {3, 12}, {4, 0xC0}, {9, 15}};
  for (const auto& [level, attributes] : rows) {
    SCOPED_TRACE(level);
    EXPECT_EQ(Detail::AttributesForLevel(level), attributes);
  }
}

TEST(LogSystemWithoutInit, DropsMessagesSilently) {
  // Nothing set up in this process: no channel, no hook, no crash.
  Log(LogLevel::Critical, "nowhere");
  // Getting here is the whole check: without a channel even a critical message must neither crash
  // nor end the process.
  SUCCEED();
}

// The framework builds a new fixture for each test, so each one has its own directory and finds no
// program copy or log of another test.
class LogProcessTest : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_;
};

TEST_F(LogProcessTest, DefaultThresholdWritesDebugButNotPrivateToFileAndConsole) {
  const auto result = RunHelperIn(dir_.path(), "levels");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto files = LogFiles(dir_.path() / "logs");
  ASSERT_EQ(files.size(), 1u);
  // The name is the start time, then the name given to Init, as in 20130305T140731_watchdog.txt.
  // No counter follows the time, because no other run has taken the name.
  EXPECT_TRUE(
      std::regex_match(files[0].filename().string(), std::regex(R"(\d{8}T\d{6}_watchdog\.txt)")))
      << files[0];
  const std::string log = TestSupport::ReadTextFile(files[0]);
  EXPECT_EQ(log.find("private line"), std::string::npos);
  EXPECT_NE(log.find(" d: debug line\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" m: Process  started\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" W: path \"a&\"b&&c\" here\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" U: odd level\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" m: \n"), std::string::npos) << log;
  EXPECT_NE(log.find(" m: first\nsecond\n"), std::string::npos) << log;
  // Every line that starts an entry carries the full prefix.
  std::istringstream lines(log);
  int prefixed = 0;
  for (std::string line; std::getline(lines, line);) {
    // The rest of the message with a line break in it. Only the first line of an entry gets a
    // prefix.
    if (line == "second") continue;
    EXPECT_TRUE(std::regex_search(line, kLinePrefix)) << line;
    ++prefixed;
  }
  // The debug, message, warning, odd, empty and two-line entries make six. A private line that
  // slipped through would make it seven.
  EXPECT_EQ(prefixed, 6);
  // The console channel writes the same lines to standard error.
  EXPECT_EQ(result.err, log);
  // The directory is reported as joined, with its ".." still in it, so the expected path is put
  // together the same way. The temporary directory is made canonical because it may itself lie
  // behind a link.
  EXPECT_EQ(fs::path(result.out), fs::canonical(dir_.path()) / "bin" / ".." / "logs");
}

TEST_F(LogProcessTest, ThresholdFromEnvironment) {
  const struct {
    const char* variable;
    bool privateWritten;
  } rows[] = {{"TK_LAUNCHER_PRIVATE_LOGS", true}, {"TK_LAUNCHER_DEBUG_LOGS", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable);
    // A directory for each row, so that the second run does not meet the log of the first.
    TestSupport::TempDir dir;
    const auto result = RunHelperIn(dir.path(), "levels", {{row.variable, ""}});
    ASSERT_EQ(result.exitCode, 0);
    // Compares "was it found" with the flag of the row, so one line checks both the presence and
    // the absence of the private entry.
    EXPECT_EQ(result.err.find(" p: private line\n") != std::string::npos, row.privateWritten);
    EXPECT_NE(result.err.find(" d: debug line\n"), std::string::npos);
  }
}

// The order inside the log matters here: the line must be in the file and on standard error before
// the process ends. On POSIX a parent sees only the low eight bits of an exit status, so -42 would
// arrive as 214.
TEST_F(LogProcessTest, CriticalLineEndsProcessWithMinus42) {
  const auto result = RunHelperIn(dir_.path(), "critical");
  EXPECT_TRUE(TestSupport::IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_EQ(result.out, "");
  const auto files = LogFiles(dir_.path() / "logs");
  ASSERT_EQ(files.size(), 1u);
  const std::string log = TestSupport::ReadTextFile(files[0]);
  EXPECT_NE(log.find(" C: fatal line\n"), std::string::npos) << log;
  EXPECT_NE(result.err.find(" C: fatal line\n"), std::string::npos);
}

TEST_F(LogProcessTest, FailedCheckWritesAssertionReportAndEnds) {
  const auto result = RunHelperIn(dir_.path(), "assert");
  EXPECT_TRUE(TestSupport::IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_EQ(result.out, "");
  // The report holds the expression, the source file with its line, and the function. {anonymous}
  // is how GCC spells an unnamed namespace, so the pattern also depends on RunHelper staying in
  // one.
  const std::regex report(
      R"(\(main\) [0-9:.]+ C: Unspecified error\. Please show it to programmers!\. ASSERT: one == 2 \[.*log_tests\.cpp\(\d+\): int \{anonymous\}::RunHelper\(.*\)\]\n)");
  EXPECT_TRUE(std::regex_search(result.err, report)) << result.err;
}

TEST_F(LogProcessTest, WithoutArgumentsThereIsNoFileChannel) {
  const auto result = RunHelperIn(dir_.path(), "noargs");
  EXPECT_EQ(result.exitCode, 0);
  // Two channels remain, and nothing follows the bar because the log directory is empty.
  EXPECT_EQ(result.out, "2|");
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
}

TEST_F(LogProcessTest, RemovesLogsOlderThanFourteenDays) {
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  const std::time_t now = std::time(nullptr);
  // The time of the last write decides, not the date in the name: the third row is also named for
  // 2013, yet stays because it was written 13 days ago. The first two lie one minute past the
  // limit of 14 days.
  const struct {
    const char* name;
    std::time_t age;
    bool kept;
  } rows[] = {
      {"20130305T140731_watchdog.txt", 14 * 86400 + 60, false},
      {"20130305T140731-2_watchdog.txt", 14 * 86400 + 60, false},
      {"20130306T101010_watchdog.txt", 13 * 86400, true},
      // Not ours: a game's own files in a folder named "logs".
      {"other-program.log", 30 * 86400, true},
      {"player-settings.ini", 30 * 86400, true},
      {"20130305T140731_game.txt", 30 * 86400, true},
  };
  for (const auto& row : rows) {
    std::ofstream((logs / row.name).string()) << "old";
    // Set after the stream is closed at the end of the statement above, since writing would bring
    // the time back to now.
    fs::last_write_time(logs / row.name, now - row.age);
  }
  fs::create_directory(logs / "old-dir");
  fs::last_write_time(logs / "old-dir", now - 40 * 86400);
  ASSERT_EQ(RunHelperIn(dir_.path(), "levels").exitCode, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(logs / row.name), row.kept);
  }
  EXPECT_TRUE(fs::exists(logs / "old-dir"));  // only regular files are removed
}

TEST_F(LogProcessTest, ARunInTheSameSecondAsAnotherGetsAFileOfItsOwn) {
  // Every second the helper may start in already has its log.
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  std::vector<std::string> taken;
  // Covers the current second and the 29 after it, so the helper has to open its log within that
  // span for the name to be taken.
  for (int second = 0; second < 30; ++second) {
    // A time in whole seconds gives 15 characters, such as 20130305T140731, which is the form the
    // log names start with. A fraction would add more.
    taken.push_back(boost::posix_time::to_iso_string(now + boost::posix_time::seconds(second)));
    std::ofstream((logs / (taken.back() + "_watchdog.txt")).string()) << "another run";
  }
  ASSERT_EQ(RunHelperIn(dir_.path(), "levels").exitCode, 0);
  std::vector<fs::path> own;
  for (const fs::path& file : LogFiles(logs)) {
    // The helper's log is told by its content, as its start second is not known here. A taken file
    // that was written to would also land in this list and fail the checks below.
    if (TestSupport::ReadTextFile(file) != "another run") own.push_back(file);
  }
  ASSERT_EQ(own.size(), 1u);
  const std::string name = own.front().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}T\d{6}-2_watchdog\.txt)"))) << name;
  // The first 15 characters are the time without the counter. Finding them among the taken names
  // shows that the counter came from a clash.
  EXPECT_NE(std::find(taken.begin(), taken.end(), name.substr(0, 15)), taken.end()) << name;
  EXPECT_NE(TestSupport::ReadTextFile(own.front()).find(" d: debug line\n"), std::string::npos);
}

// After the eight digits, T and six digits there may be a hyphen with at least one digit, then an
// underscore and the base name. The whole name has to match, so a prefix or a further extension
// rules it out.
TEST(LogFileNames, OnlyTheNamesTheFileChannelGivesAreOurs) {
  const struct {
    const char* name;
    bool ours;
  } rows[] = {
      {"20130305T140731_watchdog.txt", true},
      {"20130305T140731-2_watchdog.txt", true},
      {"20130305T140731-17_watchdog.txt", true},
      {"20130305T140731-_watchdog.txt", false},
      {"20130305T140731_watchdog.txt.old", false},
      {"20130305T140731_game.txt", false},
      {"2013030T1140731_watchdog.txt", false},
      {"20130305t140731_watchdog.txt", false},
      {"x20130305T140731_watchdog.txt", false},
      {"watchdog.txt", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Detail::IsOwnLogFileName(row.name, "watchdog.txt"), row.ours);
  }
}

TEST_F(LogProcessTest, LogDirectoryThatIsAFileGivesOneWarningAndNoFile) {
  // A plain file holds the name of the directory, so no log can be opened below it. The run must
  // go on regardless, with exit code 0 and the console channel still writing.
  std::ofstream((dir_.path() / "logs").string()) << "not a directory";
  const auto result = RunHelperIn(dir_.path(), "levels");
  ASSERT_EQ(result.exitCode, 0);
  // The path with the platform's separators, and where the system says more
  // (Windows: the error of the failed open), its words after it.
  const std::regex warning(
      R"(W: Open log file error ".*[/\\]logs[/\\]\d{8}T\d{6}_watchdog\.txt"[^\n]*\n)");
  EXPECT_TRUE(std::regex_search(result.err, warning)) << result.err;
  EXPECT_NE(result.err.find(" d: debug line\n"), std::string::npos);
}

int main(int argc, char** argv) {
  // argv[0] may be relative, so it is completed now, while the current directory is still the one
  // the program was started in.
  g_self = fs::system_complete(argv[0]);
  // Has to come before the test run: a child that ran the tests would start children of its own
  // without end.
  if (const char* mode = std::getenv("WATCHDOG_LOG_HELPER")) return RunHelper(mode, argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Although it stands below main, this test is registered during static initialisation and so runs
// with the others.
TEST(FrameworkMessages, ReachTheLogAtTheirLevels) {
  TestSupport::LogCapture capture;
  LogSystem::RouteFrameworkMessages();
  qDebug("framework debug");
  qInfo("framework info");
  qWarning("framework warning");
  qCritical("framework critical");
  // Gives the framework its default handler back, so that later tests do not find its messages in
  // their captures.
  qInstallMessageHandler(nullptr);
  // The framework's critical messages are expected as warnings. A line at the log's own Critical
  // level ends a process that has logging set up, which such a message must not do.
  const std::vector<std::pair<LogSystem::LogLevel::T, std::string>> expected = {
      {LogSystem::LogLevel::Debug, "framework debug"},
      {LogSystem::LogLevel::Message, "framework info"},
      {LogSystem::LogLevel::Warning, "framework warning"},
      {LogSystem::LogLevel::Warning, "framework critical"}};
  std::vector<std::pair<LogSystem::LogLevel::T, std::string>> actual;
  for (const auto& entry : capture.entries()) actual.emplace_back(entry.level, entry.message);
  EXPECT_EQ(actual, expected);
}
