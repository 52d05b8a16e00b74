// The list of processes the watchdog waits for, as the hand-over writes it
// into the environment and the watchdog reads it back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/watchdog/WaitedProcesses.h"

namespace {

using PatchSystem::WaitedProcess;

// Each row is checked in both directions from one table, so the reader and the writer can't drift
// apart.
TEST(WaitedProcesses, ReadBackAsWrittenAndTheOldSingleNumberStillReads) {
  struct Row {
    const char* text;
    std::vector<WaitedProcess> processes;
  };
  // No start mark and a mark of 0 are different values: "4242" reads as no mark, "4240:0" as the
  // mark 0. The last row holds an 18-digit process number and the largest unsigned 64-bit mark.
  const Row rows[] = {
      {"4242", {{4242, std::nullopt}}},
      {"4242:98765", {{4242, 98765}}},
      {"4242:98765,4240:0", {{4242, 98765}, {4240, 0}}},
      {"7,8:9", {{7, std::nullopt}, {8, 9}}},
      {"999999999999999999:18446744073709551615", {{999999999999999999, 18446744073709551615ULL}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<std::vector<WaitedProcess>> read =
        PatchSystem::ParseWaitedProcesses(row.text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, row.processes);
    EXPECT_EQ(PatchSystem::FormatWaitedProcesses(row.processes), row.text);
  }
}

TEST(WaitedProcesses, AnythingElseDoesNotRead) {
  // The start mark may be 0, the process number may not. 1234567890123456789 has 19 digits, one
  // more than the longest number read above, and 99999999999999999999 doesn't fit into 64 bits.
  for (const char* text :
       {"", ",", "0", "-1", "+1", "12,", ",12", " 12", "12 ", "12:", ":12", "12:x", "12:3:4",
        "0x10", "1234567890123456789", "12:99999999999999999999", "12;13"}) {
    EXPECT_FALSE(PatchSystem::ParseWaitedProcesses(text)) << "\"" << text << "\"";
  }
}

}  // namespace
