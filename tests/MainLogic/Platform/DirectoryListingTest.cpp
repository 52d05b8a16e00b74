#include <gtest/gtest.h>

#include <map>
#include <string>

#include "MainLogic/Platform/DirectoryListing.h"
#include "MainLogic/Platform/LastError.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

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
  EXPECT_TRUE(listing.Open(dir.c_str()));
  std::map<std::string, std::string> entries;
  while (listing.Next()) entries[Utf8(fs::path(listing.Name()))] = TypeName(listing.Type());
  EXPECT_FALSE(listing.Failed());
  return entries;
}

TEST(DirectoryListing, NamesEveryEntryWithItsTypeButNotTheDots) {
  TempDir temp;
  WriteFileBytes(temp.Path() / "a.txt", "A");
  WriteFileBytes(temp.Path() / "\xc3\xa4 space.dat", "B");
  fs::create_directory(temp.Path() / "sub");
  WriteFileBytes(temp.Path() / "sub" / "inner.txt", "not listed: one level only");
  std::map<std::string, std::string> expected = {
      {"a.txt", "file"}, {"\xc3\xa4 space.dat", "file"}, {"sub", "directory"}};
#ifndef _WIN32
  // Links are reported as links, whatever they point at (or not).
  fs::create_symlink("a.txt", temp.Path() / "file.lnk");
  fs::create_directory_symlink("sub", temp.Path() / "dir.lnk");
  fs::create_symlink("nowhere", temp.Path() / "dangling.lnk");
  expected["file.lnk"] = "link";
  expected["dir.lnk"] = "link";
  expected["dangling.lnk"] = "link";
#endif
  EXPECT_EQ(List(temp.Path()), expected);
  EXPECT_TRUE(List(temp.Path() / "sub").count("inner.txt") == 1);
}

TEST(DirectoryListing, EmptyDirectoryEndsAtOnce) {
  TempDir temp;
  EXPECT_TRUE(List(temp.Path()).empty());
}

TEST(DirectoryListing, WhatCannotBeListedFailsToOpenWithTheReason) {
  TempDir temp;
  WriteFileBytes(temp.Path() / "file", "x");
  const fs::path rows[] = {temp.Path() / "missing", temp.Path() / "file"};
  for (const fs::path& row : rows) {
    SCOPED_TRACE(Utf8(row));
    Platform::ClearLastError();
    Platform::DirectoryListing listing;
    EXPECT_FALSE(listing.Open(row.c_str()));
    EXPECT_NE(Platform::ReadLastError().system, 0);
    EXPECT_FALSE(listing.Next());
    EXPECT_FALSE(listing.Failed());
  }
}

TEST(DirectoryListing, MovingHandsTheListingOver) {
  TempDir temp;
  WriteFileBytes(temp.Path() / "one", "1");
  WriteFileBytes(temp.Path() / "two", "2");
  Platform::DirectoryListing first;
  ASSERT_TRUE(first.Open(temp.Path().c_str()));
  ASSERT_TRUE(first.Next());
  const std::string firstName = Utf8(fs::path(first.Name()));
  Platform::DirectoryListing moved(std::move(first));
  EXPECT_FALSE(first.Next());  // NOLINT(bugprone-use-after-move): moved-from lists nothing
  Platform::DirectoryListing assigned;
  assigned = std::move(moved);
  ASSERT_TRUE(assigned.Next());
  EXPECT_NE(Utf8(fs::path(assigned.Name())), firstName);
  EXPECT_FALSE(assigned.Next());
  EXPECT_FALSE(assigned.Failed());
}

}  // namespace
