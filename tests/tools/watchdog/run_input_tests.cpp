// The watchdog's input, end to end: the document on standard input that it
// refuses, with the reason in its Critical line and its result, before it
// waits for anything or changes anything; and the report of the system it
// runs on, which every run's log opens with.
#include "RunSequenceFixture.h"

namespace RunSequenceTests {
namespace {

TEST_F(RunSequenceTest, EmptyInputEndsWithCriticalLineAndNothingStarted) {
  StageUpdate();
  const auto result = RunWatchdog("");
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\(main\) [0-9:.]{12} C: .*\n)"))) << log;
  EXPECT_NE(log.find("unrecognized XML syntax"), std::string::npos) << log;
  ExpectCriticalLine(log,
                     "The watchdog info on standard input does not read at line 1, column 1, "
                     "before the root element: unrecognized XML syntax");
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

TEST_F(RunSequenceTest, EmptyExecPathIsAFailedCheckBeforeAnyWait) {
  StageUpdate();
  PatchSystem::WatchDogInfo info = Info({});
  info.parentProcess.execPath.clear();
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(info));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  EXPECT_NE(log.find(" C: Unspecified error. Please show it to programmers!. ASSERT: "
                     "!wdi.parentProcess.execPath.empty() ["),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Start waiting"), std::string::npos);
  EXPECT_TRUE(fs::exists(staging()));
}

TEST_F(RunSequenceTest, MissingLauncherExecutableFails) {
  StageUpdate();
  fs::remove(launcher());
  const auto result = RunWatchdog(LauncherKit::WatchDogInfoDocument(Info({})));
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  EXPECT_NE(
      TheLog().find("std::exception::what: File \"" + launcher().string() + "\" doesn't exist"),
      std::string::npos)
      << TheLog();
  EXPECT_TRUE(fs::exists(staging()));
  const RunResult::Result failed = TheResult();
  EXPECT_EQ(failed.reasonCode, "launcher-missing");
  EXPECT_EQ(failed.path, launcher().string());
  ExpectCriticalLine(TheLog(), failed.reason);
}

// A document that does not read is told with the place where reading
// stopped, in the Critical line itself; the diagnostic text is the Debug
// line before it.
TEST_F(RunSequenceTest, ABrokenDocumentNamesTheElementLineAndColumn) {
  StageUpdate();
  std::string document = LauncherKit::WatchDogInfoDocument(Info({}));
  const std::string workDir = "<workDir>" + dir_.path().string() + "</workDir>";
  const size_t at = document.find(workDir);
  ASSERT_NE(at, std::string::npos) << document;
  document.replace(at + workDir.size() - 10, 10, "</workdir>");
  const size_t lineStart = document.rfind('\n', at) + 1;
  const size_t line =
      static_cast<size_t>(std::count(document.begin(), document.begin() + at, '\n')) + 1;
  // The characters before the wrong end tag's end, the end tag included.
  const std::string before = document.substr(lineStart, at + workDir.size() - lineStart);
  const size_t column =
      static_cast<size_t>(
          std::count_if(before.begin(), before.end(), [](char c) { return (c & 0xC0) != 0x80; })) +
      1;
  const auto result = RunWatchdog(document);
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  ExpectCriticalLine(TheLog(),
                     "The watchdog info on standard input does not read at line " +
                         std::to_string(line) + ", column " + std::to_string(column) +
                         ", in the element workDir: XML start/end tag mismatch - workDir");
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
}

// The report names the system the watchdog runs on, as the system itself
// knows it: a Windows program without a manifest that names the newer
// versions is told Windows 8, build 9200, from Windows 8.1 on.
TEST_F(RunSequenceTest, TheReportNamesTheSystemItRunsOn) {
  const auto result = RunWatchdog("");
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  const std::string label = "\n\tSystem Info: ";
  const std::size_t at = log.find(label);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t start = at + label.size();
  const std::string line = log.substr(start, log.find('\n', start) - start);
  const QOperatingSystemVersion system = QOperatingSystemVersion::current();
  if (system.type() != QOperatingSystemVersion::Windows) {
    EXPECT_EQ(line, GetSystemDescription());
    return;
  }
  // The framework asks the kernel, which tells the truth to every program.
  EXPECT_NE(line.find(" (build " + std::to_string(system.microVersion()) + ")"), std::string::npos)
      << line;
  if (system.majorVersion() == 10) {
    EXPECT_TRUE(line.rfind("Microsoft Windows 10 ", 0) == 0 ||
                line.rfind("Microsoft Windows 11 ", 0) == 0 ||
                line.rfind("Microsoft Windows Server ", 0) == 0)
        << line;
  }
}

TEST_F(RunSequenceTest, OversizedInputIsRefusedUnparsedAndUnlogged) {
  StageUpdate();
  // A valid document, padded far beyond the limit with blanks after it.
  std::string input = LauncherKit::WatchDogInfoDocument(Info({}));
  input.resize(4 * 1024 * 1024, ' ');
  const auto result = RunWatchdog(input);
  EXPECT_TRUE(IsCriticalExit(result.exitCode)) << result.exitCode;
  const std::string log = TheLog();
  EXPECT_NE(log.find(" C: "), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("The watchdog info on standard input is larger than 1048576 bytes; refused "
                     "unread"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_LT(log.size(), 64u * 1024) << "the document was copied into the log";
  EXPECT_EQ(log.find("Start waiting"), std::string::npos);
  EXPECT_TRUE(fs::exists(staging() / "data" / "a.txt"));
  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "old a");
  EXPECT_TRUE(fs::exists(install() / "obsolete.txt"));
}

}  // namespace
}  // namespace RunSequenceTests
