// The result file's place on the disk: its fixed size, the reserved place
// that reads as no result, and the rewrite in place when no new file can be
// written.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "tools/watchdog/RunResult.h"

namespace fs = boost::filesystem;

namespace {

RunResult::Result AResult(const std::string& reason) {
  RunResult::Result result;
  result.outcome = RunResult::Outcome::RolledBack;
  result.reason = reason;
  result.reasonCode = "no-space";
  result.stagingDir = "C:\\Games\\Example\\update_tmp";
  result.attempt = 2;
  result.failuresInARow = 1;
  return result;
}

// Every line of the file is "key=value", as a launcher in any language
// splits it; the padding line is one the readers ignore.
void ExpectKeyValueLines(const std::string& bytes) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line has no end";
    const std::string line = bytes.substr(start, end - start);
    EXPECT_NE(line.find('='), std::string::npos) << line;
    EXPECT_EQ(line.find('\0'), std::string::npos);
    start = end + 1;
  }
}

TEST(RunResultFile, HasAFixedSizeAndReadsBackWhateverWroteIt) {
  struct Row {
    const char* name;
    // Prepares the directory; the result is then written to `file`.
    std::function<void(const fs::path& file)> prepare;
    RunResult::Written expected;
  };
  const Row rows[] = {
      {"no file yet", [](const fs::path&) {}, RunResult::Written::Replaced},
      {"a reserved place", [](const fs::path& file) { RunResult::ReserveAnew(file); },
       RunResult::Written::Replaced},
      // No new file can be made beside it: its temporary name is taken by
      // a folder, as a full disk refuses every new file.
      {"a reserved place, and no new file can be made",
       [](const fs::path& file) {
         RunResult::ReserveAnew(file);
         fs::create_directories(fs::path(file.string() + ".tmp") / "in the way");
       },
       RunResult::Written::InPlace},
  };
  for (const Row& row : rows) {
    for (const std::size_t reasonLength : {std::size_t{20}, RunResult::kReservedSize + 100}) {
      SCOPED_TRACE(std::string(row.name) + ", a reason of " + std::to_string(reasonLength));
      TestSupport::TempDir dir;
      const fs::path file = dir.path() / "update_tmp.watchdog-result";
      row.prepare(file);
      const RunResult::Result result = AResult(std::string(reasonLength, 'r') + " ü");
      const bool fits =
          row.expected == RunResult::Written::Replaced || reasonLength < RunResult::kReservedSize;
      EXPECT_EQ(RunResult::Write(file, result), row.expected);
      const std::string bytes = TestSupport::ReadFile(file);
      EXPECT_EQ(bytes.size() % RunResult::kReservedSize, 0u) << bytes.size();
      if (row.expected == RunResult::Written::InPlace) {
        EXPECT_EQ(bytes.size(), RunResult::kReservedSize);
      }
      ExpectKeyValueLines(TestSupport::ReadTextFile(file));
      const std::optional<RunResult::Result> back = RunResult::Read(file);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->outcome, result.outcome);
      EXPECT_EQ(back->reasonCode, "no-space");
      EXPECT_EQ(back->attempt, 2);
      EXPECT_EQ(back->stagingDir, result.stagingDir);
      if (fits) {
        EXPECT_EQ(back->reason, result.reason);
      } else {
        // Cut short to fit the place, and never inside a letter.
        EXPECT_LT(back->reason.size(), result.reason.size());
        EXPECT_EQ(result.reason.rfind(back->reason, 0), 0u);
      }
      EXPECT_FALSE(fs::exists(file.string() + ".tmp") &&
                   row.expected == RunResult::Written::Replaced);
    }
  }
}

TEST(RunResultFile, AReservedPlaceReadsAsNoResultAndKeepsAResultThatIsThere) {
  TestSupport::TempDir dir;
  const fs::path file = dir.path() / "update_tmp.watchdog-result";
  RunResult::Reserve(file);
  EXPECT_EQ(fs::file_size(file), RunResult::kReservedSize);
  EXPECT_FALSE(RunResult::Read(file));
  ExpectKeyValueLines(TestSupport::ReadTextFile(file));

  // A result an older watchdog wrote, unpadded, keeps what it says.
  const RunResult::Result older = AResult("older");
  TestSupport::WriteFile(file, RunResult::Format(older));
  RunResult::Reserve(file);
  EXPECT_EQ(fs::file_size(file), RunResult::kReservedSize);
  ASSERT_TRUE(RunResult::Read(file));
  EXPECT_EQ(RunResult::Read(file)->reason, "older");

  // Reserved already: left as it is.
  RunResult::Write(file, AResult("newer"));
  const std::string before = TestSupport::ReadFile(file);
  RunResult::Reserve(file);
  EXPECT_EQ(TestSupport::ReadFile(file), before);

  // Anew: the result is forgotten, the place stays.
  RunResult::ReserveAnew(file);
  EXPECT_EQ(fs::file_size(file), RunResult::kReservedSize);
  EXPECT_FALSE(RunResult::Read(file));
}

TEST(RunResultFile, NeitherANewFileNorAPlaceToRewriteIsAnError) {
  TestSupport::TempDir dir;
  const fs::path file = dir.path() / "update_tmp.watchdog-result";
  fs::create_directories(fs::path(file.string() + ".tmp") / "in the way");
  EXPECT_THROW(RunResult::Write(file, AResult("x")), SerializationError);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
