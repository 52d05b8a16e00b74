// The launcher wait's limit is one figure: the program waits that long, the
// usage texts say so, and so does every page of the documentation that
// speaks of it.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "tools/handover/HandoverCommand.h"
#include "tools/watchdog/LauncherWait.h"
#include "tools/watchdog/RunSequence.h"
#include "tools/watchdog/Usage.h"

namespace fs = boost::filesystem;

namespace {

const std::string kSeconds = std::to_string(PatchSystem::kLauncherWaitSeconds);

std::string ReadText(const fs::path& file) {
  std::ifstream stream(file.string(), std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

TEST(LauncherWait, TheProgramWaitsAsLongAsTheConstantSays) {
  EXPECT_EQ(ParentExitTimeLimit().total_seconds(), PatchSystem::kLauncherWaitSeconds);
}

TEST(LauncherWait, BothUsageTextsNameTheLimit) {
  const struct {
    const char* name;
    std::string text;
  } rows[] = {{"watchdog", WatchdogUsage()}, {"watchdog-handover", Handover::Usage()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.text.find("at most " + kSeconds + " seconds"), std::string::npos) << row.text;
  }
}

// Every number of seconds in the documentation is the launcher wait's:
// written as "N seconds" or as the "00:00:NN" of the time-out message.
TEST(LauncherWait, TheDocumentationAgreesWithTheConstant) {
  const fs::path source(WATCHDOG_SOURCE_DIR);
  std::vector<fs::path> pages = {source / "README.md"};
  for (const fs::directory_entry& entry : fs::directory_iterator(source / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  const std::regex seconds(R"((\d+) seconds|00:00:(\d\d))");
  int mentions = 0;
  for (const fs::path& page : pages) {
    SCOPED_TRACE(page.string());
    const std::string text = ReadText(page);
    for (std::sregex_iterator it(text.begin(), text.end(), seconds), end; it != end; ++it) {
      const std::string figure = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      EXPECT_EQ(std::stoi(figure), PatchSystem::kLauncherWaitSeconds) << it->str();
      ++mentions;
    }
  }
  EXPECT_GT(mentions, 0) << "the documentation no longer states the limit";
}

}  // namespace
