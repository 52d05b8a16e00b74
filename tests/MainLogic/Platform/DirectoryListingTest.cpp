/*
 * Exercises directory listing and directory handles against real temporary directories. The
 * listing tests open a directory, step through it with Next until that returns false, and then ask
 * Failed whether the stepping ended early. The handle tests open two directories once and then
 * rename or swap entries by bare name, checking file contents on both sides afterwards. For swaps,
 * the listing supplies each entry's identity, so a test can tell that the files themselves changed
 * places. Where an error is expected, the stored last error is cleared first, so that a non-zero
 * value must come from the call under test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/DirectoryListing.h"
#include "MainLogic/Platform/LastError.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

// Words in place of enumerators make a failed map comparison readable. Unknown leaves the switch
// by break and shares the final return with a value outside the enumeration; without a default
// label, a compiler can still warn about an enumerator added later.
std::string TypeName(Platform::EntryType type) {
  switch (type) {
    case Platform::EntryType::File:
      return "file";
    case Platform::EntryType::Directory:
      return "directory";
    case Platform::EntryType::Link:
      return "link";
    case Platform::EntryType::Unknown:
      break;
  }
  return "unknown";
}

// Every entry of `dir` with its type as the listing reports it.
std::map<std::string, std::string> List(const fs::path& dir) {
  Platform::DirectoryListing listing;
  // ASSERT_TRUE would not compile here, since it returns without a value. After a failed Open the
  // loop does not run and the caller gets an empty map.
  EXPECT_TRUE(listing.Open(dir.c_str()));
  std::map<std::string, std::string> entries;
  while (listing.Next()) {
    // The length counts native units, not characters: the name with the umlaut below has 12 on
    // POSIX, where it is UTF-8, and 11 on Windows, where it is UTF-16.
    EXPECT_EQ(listing.NameLength(), fs::path(listing.Name()).native().size());
    // UTF-8 keys let one expected map serve both platforms, and the map's sorting makes the order
    // of the listing irrelevant.
    entries[Utf8(fs::path(listing.Name()))] = TypeName(listing.Type());
  }
  // Next returns false at the end as well as on an error, so only this check shows that the map is
  // complete.
  EXPECT_FALSE(listing.Failed());
  return entries;
}

// The whole map is compared, so an extra entry such as "." or ".." fails the test just as a
// missing one does.
TEST(DirectoryListing, NamesEveryEntryWithItsTypeButNotTheDots) {
  TempDir temp;
  WriteFileBytes(temp.path() / "a.txt", "A");
  WriteFileBytes(temp.path() / FromUtf8("\xc3\xa4 space.dat"), "B");
  fs::create_directory(temp.path() / "sub");
  WriteFileBytes(temp.path() / "sub" / "inner.txt", "not listed: one level only");
  std::map<std::string, std::string> expected = {
      {"a.txt", "file"}, {"\xc3\xa4 space.dat", "file"}, {"sub", "directory"}};
#ifndef _WIN32
  // Links are reported as links, whatever they point at (or not).
  fs::create_symlink("a.txt", temp.path() / "file.lnk");
  fs::create_directory_symlink("sub", temp.path() / "dir.lnk");
  // A type found by following the link would be "file" or "directory" for the first two and
  // nothing at all for this one.
  fs::create_symlink("nowhere", temp.path() / "dangling.lnk");
  expected["file.lnk"] = "link";
  expected["dir.lnk"] = "link";
  expected["dangling.lnk"] = "link";
#endif
  EXPECT_EQ(List(temp.path()), expected);
  EXPECT_TRUE(List(temp.path() / "sub").count("inner.txt") == 1);
}

TEST(DirectoryListing, EmptyDirectoryEndsAtOnce) {
  TempDir temp;
  EXPECT_TRUE(List(temp.path()).empty());
}

TEST(DirectoryListing, WhatCannotBeListedFailsToOpenWithTheReason) {
  TempDir temp;
  WriteFileBytes(temp.path() / "file", "x");
  // One path does not exist, the other exists but is no directory; both must be refused by Open
  // itself.
  const fs::path rows[] = {temp.path() / "missing", temp.path() / "file"};
  for (const fs::path& row : rows) {
    SCOPED_TRACE(Utf8(row));
    Platform::ClearLastError();
    Platform::DirectoryListing listing;
    EXPECT_FALSE(listing.Open(row.c_str()));
    EXPECT_NE(Platform::ReadLastError().system, 0);
    // A listing that never opened looks like one that has ended: Next is false and so is Failed. A
    // caller therefore has to check the result of Open.
    EXPECT_FALSE(listing.Next());
    EXPECT_FALSE(listing.Failed());
  }
}

TEST(DirectoryListing, MovingHandsTheListingOver) {
  TempDir temp;
  WriteFileBytes(temp.path() / "one", "1");
  WriteFileBytes(temp.path() / "two", "2");
  Platform::DirectoryListing first;
  ASSERT_TRUE(first.Open(temp.path().c_str()));
  ASSERT_TRUE(first.Next());
  // The system promises no order of entries, so the test remembers whichever name came first and
  // later asks only that the other one follows.
  const std::string firstName = Utf8(fs::path(first.Name()));
  Platform::DirectoryListing moved(std::move(first));
  EXPECT_FALSE(first.Next());  // NOLINT(bugprone-use-after-move): moved-from lists nothing
  Platform::DirectoryListing assigned;
  assigned = std::move(moved);
  // The position moves along with the listing. One of the two entries was read before the moves,
  // so exactly one more Next succeeds, and starting over would show up as a second success.
  ASSERT_TRUE(assigned.Next());
  EXPECT_NE(Utf8(fs::path(assigned.Name())), firstName);
  EXPECT_FALSE(assigned.Next());
  EXPECT_FALSE(assigned.Failed());
}

}  // namespace

namespace {

using namespace PlatformTest;

// Renames by name within open directories do what renames of the full
// paths do: move, replace a file there, fail on what cannot be replaced.
TEST(DirectoryHandle, RenamesEntriesByNameLikeFullPaths) {
  TempDir temp;
  fs::create_directory(temp.path() / "from");
  fs::create_directory(temp.path() / "to");
  fs::create_directory(temp.path() / "to" / "busy");
  WriteFileBytes(temp.path() / "from" / "new.txt", "new");
  WriteFileBytes(temp.path() / "from" / "replace.txt", "fresh");
  WriteFileBytes(temp.path() / "to" / "replace.txt", "stale");
  // A file cannot replace a directory, so this pair of equal names provokes the failing rename
  // further down.
  WriteFileBytes(temp.path() / "from" / "busy", "a file where a directory is");
  Platform::DirectoryHandle from;
  Platform::DirectoryHandle to;
  ASSERT_TRUE(from.Open((temp.path() / "from").c_str()));
  ASSERT_TRUE(to.Open((temp.path() / "to").c_str()));

  EXPECT_TRUE(
      Platform::RenameEntry(from, fs::path("new.txt").c_str(), to, fs::path("new.txt").c_str()));
  EXPECT_EQ(ReadFileBytes(temp.path() / "to" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(temp.path() / "from" / "new.txt"));

  EXPECT_TRUE(Platform::RenameEntry(from, fs::path("replace.txt").c_str(), to,
                                    fs::path("replace.txt").c_str()));
  EXPECT_EQ(ReadFileBytes(temp.path() / "to" / "replace.txt"), "fresh");

  Platform::ClearLastError();
  EXPECT_FALSE(Platform::RenameEntry(from, fs::path("busy").c_str(), to, fs::path("busy").c_str()));
  EXPECT_NE(Platform::ReadLastError().system, 0);
  // A failed rename must leave both sides as they were, the directory at the target and the file
  // at the source.
  EXPECT_TRUE(fs::is_directory(temp.path() / "to" / "busy"));
  EXPECT_EQ(ReadFileBytes(temp.path() / "from" / "busy"), "a file where a directory is");

  Platform::ClearLastError();
  EXPECT_FALSE(
      Platform::RenameEntry(from, fs::path("missing").c_str(), to, fs::path("missing").c_str()));
  EXPECT_NE(Platform::ReadLastError().system, 0);
}

TEST(DirectoryHandle, OnlyDirectoriesOpenAndClosedOnesRenameNothing) {
  TempDir temp;
  WriteFileBytes(temp.path() / "file", "x");
  Platform::DirectoryHandle handle;
  EXPECT_FALSE(handle.Open((temp.path() / "missing").c_str()));
  EXPECT_FALSE(handle.Open((temp.path() / "file").c_str()));
  EXPECT_FALSE(handle.IsOpen());
  Platform::DirectoryHandle open;
  ASSERT_TRUE(open.Open(temp.path().c_str()));
  // A closed handle must not fall back to some other directory, such as the current one; the file
  // staying in place shows that nothing was renamed.
  EXPECT_FALSE(
      Platform::RenameEntry(handle, fs::path("file").c_str(), open, fs::path("moved").c_str()));
  EXPECT_TRUE(fs::exists(temp.path() / "file"));
  Platform::DirectoryHandle moved(std::move(open));
  EXPECT_FALSE(open.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from is closed
  ASSERT_TRUE(moved.IsOpen());
  // The same handle may serve as source and target, which is a plain rename within one directory.
  EXPECT_TRUE(
      Platform::RenameEntry(moved, fs::path("file").c_str(), moved, fs::path("moved").c_str()));
  EXPECT_TRUE(fs::exists(temp.path() / "moved"));
}

}  // namespace

namespace {

using namespace PlatformTest;

// What the listing reports as each entry's identity, by name.
std::map<std::string, std::uint64_t> Identities(const fs::path& dir) {
  Platform::DirectoryListing listing;
  EXPECT_TRUE(listing.Open(dir.c_str()));
  std::map<std::string, std::uint64_t> identities;
  while (listing.Next()) identities[Utf8(fs::path(listing.Name()))] = listing.Identity();
  return identities;
}

// Two entries change places in one step, each keeping its identity, which
// is what lets a resumed update tell a staged file from the one it replaced.
TEST(DirectoryHandle, ExchangesEntriesWhereTheFileSystemCan) {
  TempDir temp;
  fs::create_directory(temp.path() / "staged");
  fs::create_directory(temp.path() / "installed");
  WriteFileBytes(temp.path() / "staged" / "a.txt", "new");
  WriteFileBytes(temp.path() / "installed" / "a.txt", "old");
  Platform::DirectoryHandle staged;
  Platform::DirectoryHandle installed;
  ASSERT_TRUE(staged.Open((temp.path() / "staged").c_str()));
  ASSERT_TRUE(installed.Open((temp.path() / "installed").c_str()));
  const fs::path name("a.txt");

  // Without support the call has to say so and leave both files alone, which lets a caller choose
  // another way. The rest of the test needs a real exchange and is skipped.
  if (!Platform::CanExchangeEntries(temp.path().c_str())) {
    EXPECT_EQ(Platform::ExchangeEntries(staged, name.c_str(), installed, name.c_str()),
              Platform::ExchangeResult::Unsupported);
    EXPECT_EQ(ReadFileBytes(temp.path() / "installed" / "a.txt"), "old");
    GTEST_SKIP() << "no exchange of entries here: the updates set replaced files aside";
  }
  // Identities are read before the exchange, since afterwards the same names lead to the other
  // files. The at call throws if the entry was not listed.
  const std::uint64_t newFile = Identities(temp.path() / "staged").at("a.txt");
  const std::uint64_t oldFile = Identities(temp.path() / "installed").at("a.txt");
  EXPECT_NE(newFile, 0u);
  // Equal numbers would make the identity checks after the exchange pass without proving anything.
  EXPECT_NE(newFile, oldFile);

  ASSERT_EQ(Platform::ExchangeEntries(staged, name.c_str(), installed, name.c_str()),
            Platform::ExchangeResult::Exchanged);
  EXPECT_EQ(ReadFileBytes(temp.path() / "installed" / "a.txt"), "new");
  EXPECT_EQ(ReadFileBytes(temp.path() / "staged" / "a.txt"), "old");
  EXPECT_EQ(Identities(temp.path() / "installed").at("a.txt"), newFile);
  EXPECT_EQ(Identities(temp.path() / "staged").at("a.txt"), oldFile);

  // By full paths, the same exchange puts them back.
  ASSERT_EQ(Platform::ExchangePaths((temp.path() / "installed" / "a.txt").c_str(),
                                    (temp.path() / "staged" / "a.txt").c_str()),
            Platform::ExchangeResult::Exchanged);
  EXPECT_EQ(ReadFileBytes(temp.path() / "installed" / "a.txt"), "old");

  const fs::path missing("missing.txt");
  // A name missing on either side gives Missing, while a closed handle gives Failed, so callers
  // can tell an absent entry from an unusable directory.
  EXPECT_EQ(Platform::ExchangeEntries(staged, missing.c_str(), installed, name.c_str()),
            Platform::ExchangeResult::Missing);
  EXPECT_EQ(Platform::ExchangeEntries(staged, name.c_str(), installed, missing.c_str()),
            Platform::ExchangeResult::Missing);
  Platform::DirectoryHandle closed;
  EXPECT_EQ(Platform::ExchangeEntries(closed, name.c_str(), installed, name.c_str()),
            Platform::ExchangeResult::Failed);
  // The exchange by full paths brought "new" back here, and the three refused calls after it must
  // not have moved it again.
  EXPECT_EQ(ReadFileBytes(temp.path() / "staged" / "a.txt"), "new");
}

// Only volumes that keep inode numbers on the disk qualify: the numbers of
// a kernel's own file systems, like those of FAT and the network, may be
// given anew.
TEST(DirectoryHandle, VolumesThatNumberEntriesAnewCanNotExchange) {
  EXPECT_FALSE(Platform::CanExchangeEntries(fs::path("/proc").c_str()));
  // A path that cannot be examined counts as unable to exchange.
  EXPECT_FALSE(Platform::CanExchangeEntries(fs::path("/no/such/directory").c_str()));
}

}  // namespace
