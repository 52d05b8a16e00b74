// The list of changes behind a rollback: every record comes back, last
// first, whether it stayed in memory, went to the spill file, or could not
// be written there; a spill file that is gone is an error, not a silent
// partial rollback.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Patcher/UndoList.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

namespace fs = boost::filesystem;
using PatchSystem::UndoList;

// Record i: kind i % 6, index i * 7, a name of i % 13 characters, the
// first of them outside ASCII (a byte of UTF-8, or "ü" in UTF-16).
UndoList::Entry Expected(std::uint32_t i) {
  UndoList::Entry entry{static_cast<std::uint8_t>(i % 6), i * 7, {}};
  for (std::uint32_t k = 0; k < i % 13; ++k) {
    entry.name.push_back(static_cast<fs::path::value_type>(k == 0 ? 0xFC : 'a' + (i + k) % 26));
  }
  return entry;
}

void Fill(UndoList& list, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const UndoList::Entry entry = Expected(i);
    list.Append(entry.kind, entry.index, entry.name);
  }
}

// Visits everything and checks it is the records appended, last first.
void ExpectAllLastFirst(const UndoList& list, std::uint32_t count) {
  std::uint32_t next = count;
  list.VisitLastFirst([&](const UndoList::Entry& entry) {
    EXPECT_GT(next, 0u);
    if (next == 0) return false;
    --next;
    const UndoList::Entry expected = Expected(next);
    EXPECT_EQ(entry.kind, expected.kind) << "record " << next;
    EXPECT_EQ(entry.index, expected.index) << "record " << next;
    EXPECT_TRUE(entry.name == expected.name) << "record " << next;
    return true;
  });
  EXPECT_EQ(next, 0u) << "records not visited";
}

TEST(UndoList, GivesBackEveryRecordLastFirstWhereverItIsKept) {
  struct Case {
    const char* what;
    std::size_t chunkBytes;
    std::uint32_t count;
    bool spills;
  };
  const Case cases[] = {
      {"nothing appended", 64, 0, false},
      {"all in memory", 1 << 20, 500, false},
      {"every record its own chunk", 1, 300, true},
      {"chunks of a few records, a part in memory", 100, 1001, true},
      {"the default chunk, a large list", 64 * 1024, 40000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    const fs::path spill = dir.path() / "backup" / "changes";
    UndoList list(spill, c.chunkBytes);
    Fill(list, c.count);
    EXPECT_EQ(list.Size(), c.count);
    EXPECT_EQ(fs::exists(spill), c.spills);
    ExpectAllLastFirst(list, c.count);
    // Visiting again gives the same: reading back changes nothing.
    ExpectAllLastFirst(list, c.count);

    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_FALSE(fs::exists(spill));
  }
}

TEST(UndoList, StopsWhereTheVisitorSays) {
  TestSupport::TempDir dir;
  UndoList list(dir.path() / "changes", 50);
  Fill(list, 200);
  std::vector<std::uint32_t> seen;
  list.VisitLastFirst([&](const UndoList::Entry& entry) {
    seen.push_back(entry.index);
    return seen.size() < 120;
  });
  ASSERT_EQ(seen.size(), 120u);
  EXPECT_EQ(seen.front(), 199u * 7);
  EXPECT_EQ(seen.back(), 80u * 7);
}

TEST(UndoList, KeepsEverythingInMemoryWhenTheSpillFileCannotBeWritten) {
  TestSupport::TempDir dir;
  // A file where the spill file's folder should be: nothing can be created there.
  TestSupport::WriteFile(dir.path() / "not-a-folder", "x");
  UndoList list(dir.path() / "not-a-folder" / "changes", 16);
  Fill(list, 700);
  EXPECT_EQ(list.Size(), 700u);
  ExpectAllLastFirst(list, 700);
}

TEST(UndoList, ASpillFileThatIsGoneIsAnErrorAfterTheRecordsInMemory) {
  TestSupport::TempDir dir;
  const fs::path spill = dir.path() / "changes";
  UndoList list(spill, 64);
  Fill(list, 100);
  ASSERT_TRUE(fs::exists(spill));
  fs::remove(spill);
  std::uint32_t visited = 0;
  EXPECT_THROW(list.VisitLastFirst([&](const UndoList::Entry&) {
    ++visited;
    return true;
  }),
               PatchSystem::IoError);
  EXPECT_LT(visited, 100u);
}

}  // namespace
