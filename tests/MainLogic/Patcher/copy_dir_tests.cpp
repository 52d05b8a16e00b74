#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "PatcherTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace PatcherTest;
using PatchSystemTools::CopyDir;
using PatchSystemTools::FileFilter;

namespace {

const int kCopy = 0;
const int kCopyOverwrite = PatchSystemTools::Overwrite;
const int kMove = PatchSystemTools::Move;
const int kMoveOverwrite = PatchSystemTools::Overwrite + PatchSystemTools::Move;

struct CopyCase {
  const char* name;
  Tree source;
  bool destinationExists;
  Tree destination;
  int flags;
  std::vector<std::string> excludeMasks;
  // A fragment of the error's message, or "" when the call succeeds.
  std::string error;
  std::set<std::string> destinationAfter;
  std::set<std::string> sourceAfter;
};

const std::set<std::string> kMissing = {"(missing)"};

std::vector<CopyCase> CopyCases() {
  const Tree plainTree = {{'f', "a.txt", "A"},
                          {'f', "sub/b.txt", "B"},
                          {'d', "empty", ""},
                          {'f', "sub/deep/c.txt", "C"}};
  const Tree links = {{'f', "data/x", "X"},
                      {'l', "file.lnk", "data/x"},
                      {'l', "dir.lnk", "data"},
                      {'l', "dangling.lnk", "nowhere"}};
  return {
      {"copy into a missing destination",
       plainTree,
       false,
       {},
       kCopy,
       {},
       "",
       Expected(plainTree),
       Expected(plainTree)},
      {"move into a missing destination keeps emptied source directories",
       plainTree,
       false,
       {},
       kMoveOverwrite,
       {},
       "",
       Expected(plainTree),
       Expected({{'d', "sub/deep", ""}, {'d', "empty", ""}})},
      {"move replaces a file standing where a directory two levels up must be",
       {{'f', "docs/manual/p0.txt", "P"}, {'d', "docs/manual/empty", ""}},
       true,
       {{'f', "docs", "old file"}},
       kMoveOverwrite,
       {},
       "",
       Expected({{'f', "docs/manual/p0.txt", "P"}, {'d', "docs/manual/empty", ""}}),
       Expected({{'d', "docs/manual/empty", ""}})},
      {"move makes an empty directory in place of a file further up",
       {{'d', "docs/empty", ""}},
       true,
       {{'f', "docs", "old file"}},
       kMove,
       {},
       "",
       Expected({{'d', "docs/empty", ""}}),
       Expected({{'d', "docs/empty", ""}})},
      {"copy without Overwrite keeps an existing read-only file",
       {{'f', "a.txt", "new"}, {'f', "b.txt", "B"}},
       true,
       {{'r', "a.txt", "old"}},
       kCopy,
       {},
       "",
       Expected({{'r', "a.txt", "old"}, {'f', "b.txt", "B"}}),
       Expected({{'f', "a.txt", "new"}, {'f', "b.txt", "B"}})},
      {"copy with Overwrite replaces a writable file",
       {{'f', "a.txt", "new"}},
       true,
       {{'f', "a.txt", "old"}},
       kCopyOverwrite,
       {},
       "",
       Expected({{'f', "a.txt", "new"}}),
       Expected({{'f', "a.txt", "new"}})},
      {"a copied read-only source is writable at the destination",
       {{'r', "a.txt", "ro"}},
       false,
       {},
       kCopyOverwrite,
       {},
       "",
       Expected({{'f', "a.txt", "ro"}}),
       Expected({{'r', "a.txt", "ro"}})},
      {"a moved read-only file keeps its attribute",
       {{'r', "a.txt", "ro"}},
       false,
       {},
       kMoveOverwrite,
       {},
       "",
       Expected({{'r', "a.txt", "ro"}}),
       {}},
      {"file over a directory, moved",
       {{'f', "a", "new"}},
       true,
       {{'f', "a/inner.txt", "x"}, {'d', "a/empty", ""}},
       kMoveOverwrite,
       {},
       "",
       Expected({{'f', "a", "new"}}),
       {}},
      {"file over a directory, moved without Overwrite",
       {{'f', "a", "new"}},
       true,
       {{'f', "a/inner.txt", "x"}},
       kMove,
       {},
       "",
       Expected({{'f', "a", "new"}}),
       {}},
      {"file over a directory, copied with Overwrite",
       {{'f', "a", "new"}},
       true,
       {{'f', "a/inner.txt", "x"}},
       kCopyOverwrite,
       {},
       "",
       Expected({{'f', "a", "new"}}),
       Expected({{'f', "a", "new"}})},
      {"file over a directory, copied without Overwrite",
       {{'f', "a", "new"}},
       true,
       {{'f', "a/inner.txt", "x"}},
       kCopy,
       {},
       "",
       Expected({{'f', "a/inner.txt", "x"}}),
       Expected({{'f', "a", "new"}})},
      {"directory over a file, moved",
       {{'f', "bin/x.dll", "X"}},
       true,
       {{'f', "bin", "old"}},
       kMoveOverwrite,
       {},
       "",
       Expected({{'f', "bin/x.dll", "X"}}),
       Expected({{'d', "bin", ""}})},
      {"directory over a file, copied with Overwrite",
       {{'f', "bin/x.dll", "X"}},
       true,
       {{'f', "bin", "old"}},
       kCopyOverwrite,
       {},
       "",
       Expected({{'f', "bin/x.dll", "X"}}),
       Expected({{'f', "bin/x.dll", "X"}})},
      {"directory over a file, copied without Overwrite, fails",
       {{'f', "bin/x.dll", "X"}},
       true,
       {{'f', "bin", "old"}},
       kCopy,
       {},
       "Can't copy/move \"",
       Expected({{'f', "bin", "old"}}),
       Expected({{'f', "bin/x.dll", "X"}})},
      {"empty directory over a file, whatever the flags",
       {{'d', "logs", ""}},
       true,
       {{'f', "logs", "old"}},
       kCopy,
       {},
       "",
       Expected({{'d', "logs", ""}}),
       Expected({{'d', "logs", ""}})},
      {"empty directory over a dangling link",
       {{'d', "logs", ""}},
       true,
       {{'l', "logs", "nowhere"}},
       kCopy,
       {},
       "",
       Expected({{'d', "logs", ""}}),
       Expected({{'d', "logs", ""}})},
      {"empty directory over a link to a directory",
       {{'d', "logs", ""}},
       true,
       {{'d', "real", ""}, {'l', "logs", "real"}},
       kCopy,
       {},
       "",
       Expected({{'d', "real", ""}, {'d', "logs", ""}}),
       Expected({{'d', "logs", ""}})},
      {"links to files and directories are copied as links",
       links,
       false,
       {},
       kCopy,
       {},
       "",
       Expected(links),
       Expected(links)},
      {"links are moved",
       links,
       false,
       {},
       kMoveOverwrite,
       {},
       "",
       Expected(links),
       Expected({{'d', "data", ""}})},
      {"move without Overwrite replaces files but keeps existing links",
       {{'f', "a.txt", "new"}, {'l', "link", "a.txt"}},
       true,
       {{'f', "a.txt", "old"}, {'f', "keep", "K"}, {'l', "link", "keep"}},
       kMove,
       {},
       "",
       Expected({{'f', "a.txt", "new"}, {'f', "keep", "K"}, {'l', "link", "keep"}}),
       Expected({{'l', "link", "a.txt"}})},
      {"move without Overwrite replaces a dangling link (it does not exist)",
       {{'l', "link", "a.txt"}},
       true,
       {{'l', "link", "nowhere"}},
       kMove,
       {},
       "",
       Expected({{'l', "link", "a.txt"}}),
       {}},
      {"move with Overwrite replaces links",
       {{'f', "a.txt", "new"}, {'l', "link", "a.txt"}},
       true,
       {{'f', "a.txt", "old"}, {'f', "keep", "K"}, {'l', "link", "keep"}},
       kMoveOverwrite,
       {},
       "",
       Expected({{'f', "a.txt", "new"}, {'f', "keep", "K"}, {'l', "link", "a.txt"}}),
       {}},
      {"a link with Overwrite replaces a real directory",
       {{'l', "cur", "../v2"}},
       true,
       {{'f', "cur/old.txt", "old"}},
       kMoveOverwrite,
       {},
       "",
       Expected({{'l', "cur", "../v2"}}),
       {}},
      {"a link without Overwrite leaves an existing directory",
       {{'l', "cur", "../v2"}},
       true,
       {{'f', "cur/old.txt", "old"}},
       kCopy,
       {},
       "",
       Expected({{'f', "cur/old.txt", "old"}}),
       Expected({{'l', "cur", "../v2"}})},
      {"the record directory stays in the source",
       {{'f', ".finalize_data/patch_info.xml", "P"},
        {'f', "bin/app.exe", "E"},
        {'f', "bin/.finalize_data/kept.txt", "K"}},
       true,
       {},
       kMoveOverwrite,
       {".finalize_data/*", ".finalize_data"},
       "",
       Expected({{'f', "bin/app.exe", "E"}, {'f', "bin/.finalize_data/kept.txt", "K"}}),
       Expected({{'f', ".finalize_data/patch_info.xml", "P"}, {'d', "bin/.finalize_data", ""}})},
      {"an empty record directory stays in the source",
       {{'d', ".finalize_data", ""}},
       true,
       {},
       kMoveOverwrite,
       {".finalize_data/*", ".finalize_data"},
       "",
       {},
       Expected({{'d', ".finalize_data", ""}})},
      {"excluded entries create no directories",
       {{'d', "skip", ""}, {'f', "logs/a.log", "L"}, {'l', "logs/b.LOG", "a.log"}},
       false,
       {},
       kCopy,
       {"skip", "*.log"},
       "",
       kMissing,
       Expected({{'d', "skip", ""}, {'f', "logs/a.log", "L"}, {'l', "logs/b.LOG", "a.log"}})},
  };
}

TEST(CopyDirTest, Cases) {
  for (const CopyCase& row : CopyCases()) {
    SCOPED_TRACE(row.name);
    if (LeaveOutRowWithLinks(row.name, HasLinks(row.source) || HasLinks(row.destination))) continue;
    TestSupport::TempDir dir;
    const fs::path from = dir.path() / "src";
    const fs::path to = dir.path() / "dst";
    Build(from, row.source);
    if (row.destinationExists) Build(to, row.destination);
    FileFilter filter;
    filter.baseDir = from;
    for (const std::string& mask : row.excludeMasks) filter.AddExcludeMask(mask);
    std::string error;
    try {
      CopyDir(from, to, row.excludeMasks.empty() ? nullptr : &filter, nullptr, row.flags);
    } catch (const PatchSystem::IoError& e) {
      error = e.what();
      EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
    }
    if (row.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    EXPECT_EQ(Join(Snapshot(to)), Join(row.destinationAfter));
    EXPECT_EQ(Join(Snapshot(from)), Join(row.sourceAfter));
  }
}

TEST(CopyDirTest, MissingSourceIsAnInvalidPath) {
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "nothing";
  try {
    CopyDir(from, dir.path() / "dst", nullptr, nullptr, kMoveOverwrite);
    FAIL() << "no error";
  } catch (const PatchSystem::FileReadError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid path \"" + from.string() + "\"");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "dst"));
}

TEST(CopyDirTest, DebugLinesNameEveryStep) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "src";
  const fs::path to = dir.path() / "dst";
  Build(from, {{'f', "one/a.txt", "A"}, {'d', "two/e", ""}, {'l', "three/l", "../one/a.txt"}});
  FileFilter filter;
  filter.baseDir = from;
  std::vector<std::string> lines;
  {
    TestSupport::LogCapture log;
    for (const char* sub : {"one", "two", "three"}) {
      CopyDir(from / sub, to / sub, &filter, nullptr, kCopy);
    }
    lines = log.Messages(LogSystem::LogLevel::Debug);
  }
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "CopyDir: from " + q(from / "one") + " to " + q(to / "one"),
                       "-- file one" + sep + "a.txt doesn't match by component's filefilter",
                       "\t copy " + q(from / "one/a.txt") + " to " + q(to / "one/a.txt"),
                       "CopyDir: from " + q(from / "two") + " to " + q(to / "two"),
                       "-- file two" + sep + "e doesn't match by component's filefilter",
                       "\t create dir " + q(to / "two/e"),
                       "CopyDir: from " + q(from / "two/e") + " to " + q(to / "two/e"),
                       "CopyDir: from " + q(from / "three") + " to " + q(to / "three"),
                       "-- file three" + sep + "l doesn't match by component's filefilter",
                       "\t copy symlink " + q(from / "three/l") + "(->../one/a.txt) to " +
                           q(to / "three/l"),
                   }));

  TestSupport::LogCapture log;
  Build(from, {{'f', "four/b.txt", "B"}});
  CopyDir(from / "four", to / "four", nullptr, nullptr, kMove);
  EXPECT_EQ(log.Messages(LogSystem::LogLevel::Debug),
            (std::vector<std::string>{
                "CopyDir: from " + q(from / "four") + " to " + q(to / "four"),
                "\t move " + q(from / "four/b.txt") + " to " + q(to / "four/b.txt"),
            }));
}

TEST(CopyDirTest, ALinkThatCannotBeCreatedIsLoggedAndKeptInTheSource) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "src";
  const fs::path to = dir.path() / "dst";
  Build(dir.path() / "target", {});
  Build(from, {{'l', "dir.lnk", "../target"}, {'l', "file.lnk", "nowhere"}});
  fs::create_directories(to);
  ImmutableDirectory immutable(to);
  if (!immutable.Available()) GTEST_SKIP() << "chattr +i is not available here";
  TestSupport::LogCapture log;
  CopyDir(from, to, nullptr, nullptr, kMoveOverwrite);
  // Both links stay where they are; nothing was put at the destination.
  EXPECT_EQ(Join(Snapshot(from)),
            Join(Expected({{'l', "dir.lnk", "../target"}, {'l', "file.lnk", "nowhere"}})));
  EXPECT_EQ(Join(Snapshot(to)), "");
  int errorLines = 0;
  for (const std::string& line : log.Messages(LogSystem::LogLevel::Debug)) {
    if (line == boost::system::error_code(EPERM, boost::system::system_category()).message()) {
      ++errorLines;
    }
  }
  EXPECT_EQ(errorLines, 2);
}

TEST(CopyDirTest, AFileThatCannotBeMovedStopsTheCopy) {
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "src";
  const fs::path to = dir.path() / "dst";
  Build(from, {{'f', "a.txt", "A"}});
  fs::create_directories(to);
  ImmutableDirectory immutable(to);
  if (!immutable.Available()) GTEST_SKIP() << "chattr +i is not available here";
  try {
    CopyDir(from, to, nullptr, nullptr, kMoveOverwrite);
    FAIL() << "no error";
  } catch (const PatchSystem::IoError& e) {
    EXPECT_EQ(std::string(e.what()), "Can't copy/move \"" + (from / "a.txt").string() + "\" to \"" +
                                         (to / "a.txt").string() + "\"");
    EXPECT_NE(boost::diagnostic_information(e).find("rename"), std::string::npos)
        << boost::diagnostic_information(e);
  }
  EXPECT_TRUE(fs::exists(from / "a.txt"));
}

// The checksum table: what is recorded for each kind of entry.
TEST(CopyDirTest, ChecksumTableRecordsEveryCreatedEntry) {
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "src";
  const fs::path to = dir.path() / "dst";
  const std::string bytes(3000, 'z');
  const Tree tree = {{'f', "a.txt", "abc"},    {'f', "sub/b.bin", bytes},  {'d', "empty", ""},
                     {'d', "excluded", ""},    {'l', "file.lnk", "a.txt"}, {'l', "dir.lnk", "sub"},
                     {'f', "sub/c.skip", "no"}};
  const auto key = [](const fs::path& p) { return p.string(); };
  struct Row {
    const char* name;
    int flags;
    bool filesRecorded;
  };
  for (const Row& row : {Row{"copy", kCopy, true}, Row{"move", kMoveOverwrite, false}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(from);
    fs::remove_all(to);
    Build(from, LinksWherePossible(tree));
    FileFilter filter;
    filter.baseDir = from;
    filter.AddExcludeMask("excluded");
    filter.AddExcludeMask("*.skip");
    PatchSystemTools::CRCTable table;
    table.baseDir = to;
    table.entries["a.txt"] = {"stale", 2, 7, 7, 7};
    CopyDir(from, to, &filter, &table, row.flags);

    std::map<std::string, PatchSystemTools::CRCTableEntry> expected;
    expected["empty"] = {PatchSystemTools::CalculateStringSHA1("empty"), 2, 0, -1, 0};
    expected["excluded"] = {PatchSystemTools::CalculateStringSHA1("excluded"), 2, 0, -1, 0};
    if (TestSupport::SymlinksAvailable()) {
      expected["file.lnk"] = {"a.txt", 1, 0, -1, 0};
      expected["dir.lnk"] = {"sub", 3, 0, -1, 0};
    }
    if (row.filesRecorded) {
      expected["a.txt"] = {"a9993e364706816aba3e25717850c26c9cd0d89d", 0, 0, -1, 3};
      expected[key(fs::path("sub") / "b.bin")] = {PatchSystemTools::CalculateStringSHA1(bytes), 0,
                                                  0, -1, 3000};
    } else {
      expected["a.txt"] = {"stale", 2, 7, 7, 7};
    }
    ASSERT_EQ(table.entries.size(), expected.size());
    for (const auto& [name, entry] : expected) {
      SCOPED_TRACE(name);
      ASSERT_EQ(table.entries.count(name), 1u);
      const PatchSystemTools::CRCTableEntry& got = table.entries[name];
      EXPECT_EQ(got.checksum, entry.checksum);
      EXPECT_EQ(got.kind, entry.kind);
      EXPECT_EQ(got.reserved32, entry.reserved32);
      EXPECT_EQ(got.reserved64, entry.reserved64);
      EXPECT_EQ(got.size, entry.size);
    }
    EXPECT_EQ(ReadFile(to / "sub" / "b.bin"), bytes);
  }
}

TEST(CopyDirTest, ChecksumTableKeysAreRelativeToItsBaseDirectory) {
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "src";
  Build(from, {{'f', "x/y.txt", "abc"}});
  PatchSystemTools::CRCTable table;
  table.baseDir = dir.path();
  CopyDir(from, dir.path() / "dst", nullptr, &table, kCopy);
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries.begin()->first, (fs::path("dst") / "x" / "y.txt").string());
}

struct DeleteCase {
  const char* name;
  Tree before;
  std::set<std::string> names;
  std::string error;
  std::set<std::string> after;
};

TEST(DeleteFilesTest, Cases) {
  // The link is a bystander but in one row; without links it is left out.
  const Tree tree = LinksWherePossible({{'f', "a.txt", "A"},
                                        {'f', "old/y.dll", "Y"},
                                        {'f', "old/z.dll", "Z"},
                                        {'f', "dir/deep/f", "F"},
                                        {'d', "dir/empty", ""},
                                        {'l', "link", "dir"},
                                        {'f', "-first.txt", "first"},
                                        {'f', "zzz.txt", "last"}});
  const std::vector<DeleteCase> rows = {
      {"relative names, a directory and a missing name",
       tree,
       {"a.txt", "old/y.dll", "dir", "missing.txt"},
       "",
       Expected(LinksWherePossible({{'f', "old/z.dll", "Z"},
                                    {'l', "link", "dir"},
                                    {'f', "-first.txt", "first"},
                                    {'f', "zzz.txt", "last"}}))},
      {"a link to a directory goes, its target stays",
       tree,
       {"link"},
       "",
       Expected({{'f', "a.txt", "A"},
                 {'f', "old/y.dll", "Y"},
                 {'f', "old/z.dll", "Z"},
                 {'f', "dir/deep/f", "F"},
                 {'d', "dir/empty", ""},
                 {'f', "-first.txt", "first"},
                 {'f', "zzz.txt", "last"}})},
      {"the directory itself is refused after the names before it",
       tree,
       {"-first.txt", ".", "zzz.txt"},
       "Can't delete \"",
       Expected(LinksWherePossible({{'f', "a.txt", "A"},
                                    {'f', "old/y.dll", "Y"},
                                    {'f', "old/z.dll", "Z"},
                                    {'f', "dir/deep/f", "F"},
                                    {'d', "dir/empty", ""},
                                    {'l', "link", "dir"},
                                    {'f', "zzz.txt", "last"}}))},
      {"an empty name is refused", tree, {""}, "Can't delete \"", Expected(tree)},
      {"a name that leads back to the directory is refused",
       tree,
       {"old/.."},
       "Can't delete \"",
       Expected(tree)},
      {"a name above the directory is refused", tree, {"../.."}, "Can't delete \"", Expected(tree)},
  };
  for (const DeleteCase& row : rows) {
    SCOPED_TRACE(row.name);
    if (LeaveOutRowWithLinks(row.name, std::string(row.name).find("link") != std::string::npos))
      continue;
    TestSupport::TempDir dir;
    const fs::path root = dir.path() / "install";
    Build(root, row.before);
    std::string error;
    try {
      PatchSystemTools::DeleteFiles(root, row.names);
    } catch (const PatchSystem::IoError& e) {
      error = e.what();
      EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
    }
    EXPECT_EQ(error, row.error.empty() ? std::string() : row.error + root.string() + "\"");
    EXPECT_EQ(Join(Snapshot(root)), Join(row.after));
  }
}

TEST(DeleteFilesTest, AbsoluteNamesAreTakenAsTheyAre) {
  TestSupport::TempDir dir;
  const fs::path root = dir.path() / "install";
  const fs::path outside = dir.path() / "outside";
  Build(root, {{'f', "x.txt", "inside"}});
  Build(outside, {{'f', "x.txt", "outside"}, {'f', "tree/t", "T"}});
  TestSupport::LogCapture log;
  PatchSystemTools::DeleteFiles(
      root, {(outside / "x.txt").string(), (outside / "tree").string(), (outside / "no").string()});
  EXPECT_EQ(Join(Snapshot(root)), Join(Expected({{'f', "x.txt", "inside"}})));
  EXPECT_EQ(Join(Snapshot(outside)), "");
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  EXPECT_EQ(log.Messages(LogSystem::LogLevel::Debug),
            (std::vector<std::string>{"Delete files:", "\tfile " + q(outside / "no") + " not found",
                                      "\t" + q(outside / "tree") + " was deleted",
                                      "\t" + q(outside / "x.txt") + " was deleted",
                                      "Delete files done."}));
}

TEST(DeleteFilesTest, AFailureStopsAtTheFailingNameAndNamesTheDirectory) {
  TestSupport::TempDir dir;
  const fs::path root = dir.path() / "install";
  Build(root, {{'f', "a.txt", "A"}, {'f', "locked/b.txt", "B"}, {'f', "z.txt", "Z"}});
  ImmutableDirectory immutable(root / "locked");
  if (!immutable.Available()) GTEST_SKIP() << "chattr +i is not available here";
  TestSupport::LogCapture log;
  try {
    PatchSystemTools::DeleteFiles(root, {"a.txt", "locked", "z.txt"});
    FAIL() << "no error";
  } catch (const PatchSystem::IoError& e) {
    EXPECT_EQ(std::string(e.what()), "Can't delete \"" + root.string() + "\"");
    EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
  }
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_TRUE(fs::exists(root / "locked" / "b.txt"));
  EXPECT_TRUE(fs::exists(root / "z.txt"));
  ASSERT_FALSE(log.Messages(LogSystem::LogLevel::Debug).empty());
  EXPECT_NE(log.Messages(LogSystem::LogLevel::Debug).back(), "Delete files done.");
}

}  // namespace
