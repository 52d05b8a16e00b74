/*
 * Runs CopyDir and DeleteFiles on real directory trees and compares what is left on disk
 * afterwards. Ordinary cases are table rows: a tree is built from its list, the call runs, and
 * Snapshot() of the result is set against the Expected() lines, for CopyDir on both source and
 * destination. Failures are expected as an IoError with the original error nested in it; a missing
 * source is a FileReadError instead. Separate tests pin the debug log line by line, the entries
 * written to the checksum table, and what remains when an immutable directory makes a step fail.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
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

// The four flag combinations. Zero sets neither flag, so a plain copy leaves existing files alone.
const int kCopy = 0;
const int kCopyOverwrite = PatchSystemTools::Overwrite;
const int kMove = PatchSystemTools::Move;
const int kMoveOverwrite = PatchSystemTools::Overwrite + PatchSystemTools::Move;

// One row of the CopyDir table, written with the named setters below so
// that every row says what each value is:
//   CopyCase("name").Source(tree).ExistingDestination(tree).Flags(kMove)
//       .Excluding({masks}).FailsWith("fragment")
//       .DestinationAfter(lines).SourceAfter(lines)
// Left out: no destination directory, no filter, no error.
struct CopyCase {
  explicit CopyCase(const char* name) : name(name) {}

  // The setters return the row by reference so that calls can be chained on a temporary; the
  // table's initializer list then copies the finished row.
  CopyCase& Source(const Tree& tree) {
    source = tree;
    return *this;
  }
  // The destination directory exists beforehand and holds `tree`.
  CopyCase& ExistingDestination(const Tree& tree) {
    // Kept apart from the tree, because an existing but empty destination is a different case from
    // a missing one, and both have an empty `destination`.
    destinationExists = true;
    destination = tree;
    return *this;
  }
  CopyCase& Flags(int value) {
    flags = value;
    return *this;
  }
  // CopyDir gets a filter with these exclude masks.
  // Masks are written with "/" here and used with the native separator,
  // the one of the relative texts that the filter matches.
  CopyCase& Excluding(const std::vector<std::string>& masks) {
    // A second call replaces the earlier masks instead of adding to them.
    excludeMasks.clear();
    for (const std::string& mask : masks)
      excludeMasks.push_back(fs::path(mask).make_preferred().string());
    return *this;
  }
  // CopyDir throws an IoError whose message holds `fragment`.
  CopyCase& FailsWith(const std::string& fragment) {
    // Only a fragment, because the full message holds paths of a temporary directory that differ
    // from run to run.
    error = fragment;
    return *this;
  }
  // What Snapshot() then shows of each directory: {} for an empty one,
  // kMissing for one that is not there.
  CopyCase& DestinationAfter(const std::set<std::string>& lines) {
    destinationAfter = lines;
    return *this;
  }
  CopyCase& SourceAfter(const std::set<std::string>& lines) {
    sourceAfter = lines;
    return *this;
  }

  // Not owned: the rows pass string literals, which outlive the table.
  const char* name;
  Tree source;
  bool destinationExists = false;
  Tree destination;
  int flags = kCopy;
  std::vector<std::string> excludeMasks;
  // A fragment of the error's message, or "" when the call succeeds.
  std::string error;
  // Left unset, this expects a directory that exists and is empty. A directory that must not exist
  // needs kMissing.
  std::set<std::string> destinationAfter;
  std::set<std::string> sourceAfter;
};

// The same single line that Snapshot() returns for an absent path, so the two compare equal
// without a special case in the test.
const std::set<std::string> kMissing = {"(missing)"};

// Read together, the rows give these rules. A move replaces files and directories at the
// destination even without Overwrite, while a plain copy keeps them. Existing links that lead
// somewhere are kept unless Overwrite is set; a dangling link counts as absent. An empty source
// directory takes the place of a file or link even in a plain copy. A move leaves the source's
// directories behind.
std::vector<CopyCase> CopyCases() {
  // "empty" needs its own entry since no file implies it, whereas "sub" and "sub/deep" come from
  // the paths of their files.
  const Tree plainTree = {{'f', "a.txt", "A"},
                          {'f', "sub/b.txt", "B"},
                          {'d', "empty", ""},
                          {'f', "sub/deep/c.txt", "C"}};
  // One link to a file, one to a directory and one to nothing. The targets are relative, so a link
  // copied as a link must show exactly the same text at its new place.
  const Tree links = {{'f', "data/x", "X"},
                      {'l', "file.lnk", "data/x"},
                      {'l', "dir.lnk", "data"},
                      {'l', "dangling.lnk", "nowhere"}};
  // Expected() adds parent directories, so short lists can stand for longer results. In the second
  // row, {"sub/deep", "empty"} becomes the lines "empty/", "sub/" and "sub/deep/": the three
  // directories stay in the source after their files have moved away.
  return {
      CopyCase("copy into a missing destination")
          .Source(plainTree)
          .Flags(kCopy)
          .DestinationAfter(Expected(plainTree))
          .SourceAfter(Expected(plainTree)),
      CopyCase("move into a missing destination keeps emptied source directories")
          .Source(plainTree)
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected(plainTree))
          .SourceAfter(Expected({{'d', "sub/deep", ""}, {'d', "empty", ""}})),
      CopyCase("move replaces a file standing where a directory two levels up must be")
          .Source({{'f', "docs/manual/p0.txt", "P"}, {'d', "docs/manual/empty", ""}})
          .ExistingDestination({{'f', "docs", "old file"}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(
              Expected({{'f', "docs/manual/p0.txt", "P"}, {'d', "docs/manual/empty", ""}}))
          .SourceAfter(Expected({{'d', "docs/manual/empty", ""}})),
      CopyCase("move makes an empty directory in place of a file further up")
          .Source({{'d', "docs/empty", ""}})
          .ExistingDestination({{'f', "docs", "old file"}})
          .Flags(kMove)
          .DestinationAfter(Expected({{'d', "docs/empty", ""}}))
          .SourceAfter(Expected({{'d', "docs/empty", ""}})),
      CopyCase("copy without Overwrite keeps an existing read-only file")
          .Source({{'f', "a.txt", "new"}, {'f', "b.txt", "B"}})
          .ExistingDestination({{'r', "a.txt", "old"}})
          .Flags(kCopy)
          .DestinationAfter(Expected({{'r', "a.txt", "old"}, {'f', "b.txt", "B"}}))
          .SourceAfter(Expected({{'f', "a.txt", "new"}, {'f', "b.txt", "B"}})),
      CopyCase("copy with Overwrite replaces a writable file")
          .Source({{'f', "a.txt", "new"}})
          .ExistingDestination({{'f', "a.txt", "old"}})
          .Flags(kCopyOverwrite)
          .DestinationAfter(Expected({{'f', "a.txt", "new"}}))
          .SourceAfter(Expected({{'f', "a.txt", "new"}})),
      CopyCase("a copied read-only source is writable at the destination")
          .Source({{'r', "a.txt", "ro"}})
          .Flags(kCopyOverwrite)
          .DestinationAfter(Expected({{'f', "a.txt", "ro"}}))
          .SourceAfter(Expected({{'r', "a.txt", "ro"}})),
      CopyCase("a moved read-only file keeps its attribute")
          .Source({{'r', "a.txt", "ro"}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected({{'r', "a.txt", "ro"}}))
          .SourceAfter({}),
      CopyCase("file over a directory, moved")
          .Source({{'f', "a", "new"}})
          .ExistingDestination({{'f', "a/inner.txt", "x"}, {'d', "a/empty", ""}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected({{'f', "a", "new"}}))
          .SourceAfter({}),
      CopyCase("file over a directory, moved without Overwrite")
          .Source({{'f', "a", "new"}})
          .ExistingDestination({{'f', "a/inner.txt", "x"}})
          .Flags(kMove)
          .DestinationAfter(Expected({{'f', "a", "new"}}))
          .SourceAfter({}),
      CopyCase("moved files replace links to a file and to a directory, not their targets")
          .Source({{'f', "a.lnk", "new a"}, {'f', "d.lnk", "new d"}})
          .ExistingDestination({{'f', "t.txt", "T"},
                                {'d', "dir", ""},
                                {'l', "a.lnk", "t.txt"},
                                {'l', "d.lnk", "dir"}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected({{'f', "t.txt", "T"},
                                      {'d', "dir", ""},
                                      {'f', "a.lnk", "new a"},
                                      {'f', "d.lnk", "new d"}}))
          .SourceAfter({}),
      CopyCase("a file moved over a directory deep in a tree takes its place")
          .Source({{'f', "x/y/z", "new"}, {'f', "x/y/keep.txt", "K"}})
          .ExistingDestination({{'f', "x/y/z/deep/old.txt", "old"}, {'d', "x/y/z/empty", ""}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected({{'f', "x/y/z", "new"}, {'f', "x/y/keep.txt", "K"}}))
          .SourceAfter(Expected({{'d', "x", ""}, {'d', "x/y", ""}})),
      CopyCase("file over a directory, copied with Overwrite")
          .Source({{'f', "a", "new"}})
          .ExistingDestination({{'f', "a/inner.txt", "x"}})
          .Flags(kCopyOverwrite)
          .DestinationAfter(Expected({{'f', "a", "new"}}))
          .SourceAfter(Expected({{'f', "a", "new"}})),
      CopyCase("file over a directory, copied without Overwrite")
          .Source({{'f', "a", "new"}})
          .ExistingDestination({{'f', "a/inner.txt", "x"}})
          .Flags(kCopy)
          .DestinationAfter(Expected({{'f', "a/inner.txt", "x"}}))
          .SourceAfter(Expected({{'f', "a", "new"}})),
      CopyCase("directory over a file, moved")
          .Source({{'f', "bin/x.dll", "X"}})
          .ExistingDestination({{'f', "bin", "old"}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected({{'f', "bin/x.dll", "X"}}))
          .SourceAfter(Expected({{'d', "bin", ""}})),
      CopyCase("directory over a file, copied with Overwrite")
          .Source({{'f', "bin/x.dll", "X"}})
          .ExistingDestination({{'f', "bin", "old"}})
          .Flags(kCopyOverwrite)
          .DestinationAfter(Expected({{'f', "bin/x.dll", "X"}}))
          .SourceAfter(Expected({{'f', "bin/x.dll", "X"}})),
      CopyCase("directory over a file, copied without Overwrite, fails")
          .Source({{'f', "bin/x.dll", "X"}})
          .ExistingDestination({{'f', "bin", "old"}})
          .Flags(kCopy)
          .FailsWith("Can't copy/move \"")
          .DestinationAfter(Expected({{'f', "bin", "old"}}))
          .SourceAfter(Expected({{'f', "bin/x.dll", "X"}})),
      CopyCase("empty directory over a file, whatever the flags")
          .Source({{'d', "logs", ""}})
          .ExistingDestination({{'f', "logs", "old"}})
          .Flags(kCopy)
          .DestinationAfter(Expected({{'d', "logs", ""}}))
          .SourceAfter(Expected({{'d', "logs", ""}})),
      CopyCase("empty directory over a dangling link")
          .Source({{'d', "logs", ""}})
          .ExistingDestination({{'l', "logs", "nowhere"}})
          .Flags(kCopy)
          .DestinationAfter(Expected({{'d', "logs", ""}}))
          .SourceAfter(Expected({{'d', "logs", ""}})),
      CopyCase("empty directory over a link to a directory")
          .Source({{'d', "logs", ""}})
          .ExistingDestination({{'d', "real", ""}, {'l', "logs", "real"}})
          .Flags(kCopy)
          .DestinationAfter(Expected({{'d', "real", ""}, {'d', "logs", ""}}))
          .SourceAfter(Expected({{'d', "logs", ""}})),
      CopyCase("links to files and directories are copied as links")
          .Source(links)
          .Flags(kCopy)
          .DestinationAfter(Expected(links))
          .SourceAfter(Expected(links)),
      CopyCase("links are moved")
          .Source(links)
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected(links))
          .SourceAfter(Expected({{'d', "data", ""}})),
      CopyCase("move without Overwrite replaces files but keeps existing links")
          .Source({{'f', "a.txt", "new"}, {'l', "link", "a.txt"}})
          .ExistingDestination({{'f', "a.txt", "old"}, {'f', "keep", "K"}, {'l', "link", "keep"}})
          .Flags(kMove)
          .DestinationAfter(
              Expected({{'f', "a.txt", "new"}, {'f', "keep", "K"}, {'l', "link", "keep"}}))
          .SourceAfter(Expected({{'l', "link", "a.txt"}})),
      CopyCase("move without Overwrite replaces a dangling link (it does not exist)")
          .Source({{'l', "link", "a.txt"}})
          .ExistingDestination({{'l', "link", "nowhere"}})
          .Flags(kMove)
          .DestinationAfter(Expected({{'l', "link", "a.txt"}}))
          .SourceAfter({}),
      CopyCase("move with Overwrite replaces links")
          .Source({{'f', "a.txt", "new"}, {'l', "link", "a.txt"}})
          .ExistingDestination({{'f', "a.txt", "old"}, {'f', "keep", "K"}, {'l', "link", "keep"}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(
              Expected({{'f', "a.txt", "new"}, {'f', "keep", "K"}, {'l', "link", "a.txt"}}))
          .SourceAfter({}),
      CopyCase("a link with Overwrite replaces a real directory")
          .Source({{'l', "cur", "../v2"}})
          .ExistingDestination({{'f', "cur/old.txt", "old"}})
          .Flags(kMoveOverwrite)
          .DestinationAfter(Expected({{'l', "cur", "../v2"}}))
          .SourceAfter({}),
      CopyCase("a link without Overwrite leaves an existing directory")
          .Source({{'l', "cur", "../v2"}})
          .ExistingDestination({{'f', "cur/old.txt", "old"}})
          .Flags(kCopy)
          .DestinationAfter(Expected({{'f', "cur/old.txt", "old"}}))
          .SourceAfter(Expected({{'l', "cur", "../v2"}})),
      CopyCase("excluded entries create no directories")
          .Source({{'d', "skip", ""}, {'f', "logs/a.log", "L"}, {'l', "logs/b.LOG", "a.log"}})
          .Flags(kCopy)
          .Excluding({"skip", "*.log"})
          .DestinationAfter(kMissing)
          .SourceAfter(Expected(
              {{'d', "skip", ""}, {'f', "logs/a.log", "L"}, {'l', "logs/b.LOG", "a.log"}})),
  };
}

TEST(CopyDirTest, Cases) {
  for (const CopyCase& row : CopyCases()) {
    SCOPED_TRACE(row.name);
    // The whole row is left out when either tree has a link, because its expected lines would not
    // fit trees without links.
    if (LeaveOutRowWithLinks(row.name, HasLinks(row.source) || HasLinks(row.destination))) continue;
    TestSupport::TempDir dir;
    // Source and destination are siblings in a fresh temporary directory, so no row sees the
    // leftovers of another.
    const fs::path from = dir.path() / "src";
    const fs::path to = dir.path() / "dst";
    Build(from, row.source);
    // Without this condition the destination would exist in each row, and the cases that start
    // with a missing one would not be tested.
    if (row.destinationExists) Build(to, row.destination);
    FileFilter filter;
    // The filter matches paths relative to this directory, so a mask such as "skip" means the
    // entry directly below the source.
    filter.baseDir = from;
    for (const std::string& mask : row.excludeMasks) filter.AddExcludeMask(mask);
    std::string error;
    try {
      // Rows without masks pass a null filter, which covers that calling form too. The checksum
      // table has tests of its own below.
      CopyDir(from, to, row.excludeMasks.empty() ? nullptr : &filter, nullptr, row.flags);
    } catch (const PatchSystem::IoError& e) {
      error = e.what();
      // Checked for each IoError, expected or not: the outer message tells which paths were
      // involved, the nested error why it failed.
      EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
    }
    // Both directions are needed: an unexpected error must fail a row that should succeed, and a
    // missing error one that should fail. In the second case `error` is "", which does not contain
    // the fragment.
    if (row.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    // Compared also after an error, to show that a refused copy changed nothing. Join() turns the
    // sets into text with one entry per line, so a mismatch is easy to read.
    EXPECT_EQ(Join(Snapshot(to)), Join(row.destinationAfter));
    EXPECT_EQ(Join(Snapshot(from)), Join(row.sourceAfter));
  }
}

// The source is checked before anything is created, so a wrong path must not leave an empty
// destination behind, even with Move and Overwrite set.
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
  // Each subdirectory holds a single entry and is copied by its own call below, so the order of
  // the log lines does not depend on the order in which the file system lists entries.
  Build(from, {{'f', "one/a.txt", "A"}, {'d', "two/e", ""}, {'l', "three/l", "../one/a.txt"}});
  FileFilter filter;
  // The base is the common parent, not the subdirectory being copied, which is why the expected
  // filter lines say "one/a.txt" and not "a.txt".
  filter.baseDir = from;
  std::vector<std::string> lines;
  {
    // The inner scope ends this capture before the second one further down starts.
    TestSupport::LogCapture log;
    // A file, an empty directory and a link, in this order, so that each kind of step is logged
    // once.
    for (const char* sub : {"one", "two", "three"}) {
      CopyDir(from / sub, to / sub, &filter, nullptr, kCopy);
    }
    lines = log.Messages(LogSystem::LogLevel::Debug);
  }
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  // On Windows the separator is a wide character, hence the cast to char.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  // The filter has no masks, yet it reports each entry that it lets through. The empty directory
  // gives two lines after that: one when it is created, and another "CopyDir" line because the
  // copy then descends into it.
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
  // Adds "four" to the source that is already there; Build() does not clear the root first.
  Build(from, {{'f', "four/b.txt", "B"}});
  // With a null filter there is no filter line, and with Move the step is called "move" instead of
  // "copy".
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
  // A sibling of the source, so that "../target" leads to a real directory when read from inside
  // "src". The two links thus cover one to a directory and one that dangles.
  Build(dir.path() / "target", {});
  Build(from, {{'l', "dir.lnk", "../target"}, {'l', "file.lnk", "nowhere"}});
  fs::create_directories(to);
  // The destination must exist before it can be locked. This object is declared after `dir`, so it
  // unlocks the directory before the temporary tree is removed.
  ImmutableDirectory immutable(to);
  if (!immutable.Available()) GTEST_SKIP() << "chattr +i is not available here";
  TestSupport::LogCapture log;
  // No exception is expected: a link that cannot be created is logged and passed over, while a
  // file that cannot be moved ends the whole call, as the next test shows.
  CopyDir(from, to, nullptr, nullptr, kMoveOverwrite);
  // Both links stay where they are; nothing was put at the destination.
  EXPECT_EQ(Join(Snapshot(from)),
            Join(Expected({{'l', "dir.lnk", "../target"}, {'l', "file.lnk", "nowhere"}})));
  // An empty text means that the directory exists and is empty; a missing one would give the
  // "(missing)" line.
  EXPECT_EQ(Join(Snapshot(to)), "");
  int errorLines = 0;
  for (const std::string& line : log.Messages(LogSystem::LogLevel::Debug)) {
    // EPERM is the system's answer to creating an entry in an immutable directory. The expected
    // text is taken from the system, so the test does not depend on its wording.
    if (line == boost::system::error_code(EPERM, boost::system::system_category()).message()) {
      ++errorLines;
    }
  }
  // One line per link, so the first failure did not end the loop over the entries.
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
    // The outer message speaks of "copy/move" in general; the nested error has to name the
    // operation that failed.
    EXPECT_NE(boost::diagnostic_information(e).find("rename"), std::string::npos)
        << boost::diagnostic_information(e);
  }
  // The file must survive a failed move, since no copy of it exists at the destination.
  EXPECT_TRUE(fs::exists(from / "a.txt"));
}

// The checksum table: what is recorded for each kind of entry.
TEST(CopyDirTest, ChecksumTableRecordsEveryCreatedEntry) {
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "src";
  const fs::path to = dir.path() / "dst";
  const std::string bytes(3000, 'z');
  // Covers a top-level and a nested file, an empty directory, an excluded directory, an excluded
  // file, and links to a file and to a directory. "sub" is not empty and gets no entry in the
  // table.
  const Tree tree = {{'f', "a.txt", "abc"},    {'f', "sub/b.bin", bytes},  {'d', "empty", ""},
                     {'d', "excluded", ""},    {'l', "file.lnk", "a.txt"}, {'l', "dir.lnk", "sub"},
                     {'f', "sub/c.skip", "no"}};
  const auto key = [](const fs::path& p) { return p.string(); };
  struct Row {
    const char* name;
    int flags;
    // Tells whether the table gets entries for regular files, which happens for a copy but not for
    // a move.
    bool filesRecorded;
  };
  for (const Row& row : {Row{"copy", kCopy, true}, Row{"move", kMoveOverwrite, false}}) {
    SCOPED_TRACE(row.name);
    // Both passes share one temporary directory, so the results of the copy must go before the
    // move starts.
    fs::remove_all(from);
    fs::remove_all(to);
    Build(from, LinksWherePossible(tree));
    FileFilter filter;
    filter.baseDir = from;
    // Excluding has different effects here: the excluded directory is still recorded in the table,
    // as expected below, while the excluded file is not.
    filter.AddExcludeMask("excluded");
    filter.AddExcludeMask("*.skip");
    PatchSystemTools::CRCTable table;
    // Keys are paths relative to this directory. With the destination as the base, the file at
    // "dst/a.txt" has the key "a.txt".
    table.baseDir = to;
    // An old entry with values that no new one would have. A copy must replace it completely, and
    // a move must leave it as it is.
    table.entries["a.txt"] = {"stale", 2, 7, 7, 7};
    CopyDir(from, to, &filter, &table, row.flags);

    std::map<std::string, PatchSystemTools::CRCTableEntry> expected;
    // A directory has no content, so its checksum is that of its relative path, and its size is 0.
    expected["empty"] = {PatchSystemTools::CalculateStringSHA1("empty"), 2, 0, -1, 0};
    expected["excluded"] = {PatchSystemTools::CalculateStringSHA1("excluded"), 2, 0, -1, 0};
    if (TestSupport::SymlinksAvailable()) {
      // For a link the checksum field holds the target text itself. The kind is 1 for a link to a
      // file and 3 for a link to a directory, beside 0 for a file and 2 for a directory.
      expected["file.lnk"] = {"a.txt", 1, 0, -1, 0};
      expected["dir.lnk"] = {"sub", 3, 0, -1, 0};
    }
    if (row.filesRecorded) {
      // Written out as a literal, so that the format of 40 lowercase hex digits is pinned and not
      // just compared with another function of the same code. The size is 3, the length of "abc".
      expected["a.txt"] = {"a9993e364706816aba3e25717850c26c9cd0d89d", 0, 0, -1, 3};
      // A nested key uses the native separator, so it is built as a path and not written with "/".
      expected[key(fs::path("sub") / "b.bin")] = {PatchSystemTools::CalculateStringSHA1(bytes), 0,
                                                  0, -1, 3000};
    } else {
      expected["a.txt"] = {"stale", 2, 7, 7, 7};
    }
    // With links there are six entries after the copy and five after the move, two fewer each
    // without links. Equal sizes, together with the lookup of each expected name below, rule out
    // surplus entries.
    ASSERT_EQ(table.entries.size(), expected.size());
    for (const auto& [name, entry] : expected) {
      SCOPED_TRACE(name);
      // Checked before the lookup, because operator[] would insert an empty entry for a missing
      // name.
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
  // The base lies one level above the destination, so "dst" has to become part of the key. The
  // source path plays no role in it.
  table.baseDir = dir.path();
  CopyDir(from, dir.path() / "dst", nullptr, &table, kCopy);
  // The directory "x" is not recorded, since it holds a file; one entry is left.
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries.begin()->first, (fs::path("dst") / "x" / "y.txt").string());
}

struct DeleteCase {
  const char* name;
  Tree before;
  // Being a set, the names reach DeleteFiles in sorted order, not as written in the row. The rows
  // that fail midway depend on this.
  std::set<std::string> names;
  // The start of the message, which the test completes with the root path and a closing quote; ""
  // means that the call succeeds.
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
  // In the third row "-first.txt" sorts before "." and "zzz.txt" after it. So the first file is
  // gone, the refusal comes next, and the last file is still there. The first row shows that a
  // missing name is no error and that "old" stays while it still holds a file.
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
    // Goes by the row's name, because where links are not available the trees have already lost
    // theirs and could not tell. A row that needs a link must therefore have "link" in its name.
    if (LeaveOutRowWithLinks(row.name, std::string(row.name).find("link") != std::string::npos))
      continue;
    TestSupport::TempDir dir;
    // One level inside the temporary directory, so that a name such as "../.." leads out of the
    // root.
    const fs::path root = dir.path() / "install";
    Build(root, row.before);
    std::string error;
    try {
      PatchSystemTools::DeleteFiles(root, row.names);
    } catch (const PatchSystem::IoError& e) {
      error = e.what();
      EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
    }
    // The message names the root directory, not the name that was refused.
    EXPECT_EQ(error, row.error.empty() ? std::string() : row.error + root.string() + "\"");
    EXPECT_EQ(Join(Snapshot(root)), Join(row.after));
  }
}

// An absolute name inside the directory is taken below it; one elsewhere is
// refused, and nothing outside is touched.
TEST(DeleteFilesTest, AbsoluteNamesAreTakenOnlyInsideTheDirectory) {
  TestSupport::TempDir dir;
  const fs::path root = dir.path() / "install";
  const fs::path outside = dir.path() / "outside";
  Build(root, {{'f', "x.txt", "inside"}, {'f', "tree/t", "T"}, {'f', "kept.txt", "K"}});
  // The same names as below the root, but with other content in "x.txt", so a deletion on the
  // wrong side would be noticed.
  Build(outside, {{'f', "x.txt", "outside"}, {'f', "tree/t", "T"}});
  TestSupport::LogCapture log;
  PatchSystemTools::DeleteFiles(
      root, {(root / "x.txt").string(), (root / "tree").string(), (root / "no").string()});
  EXPECT_EQ(Join(Snapshot(root)), Join(Expected({{'f', "kept.txt", "K"}})));
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  // The names are handled in sorted order, "no", "tree", "x.txt", which differs from the order in
  // the call. A missing one is logged and passed over.
  EXPECT_EQ(
      log.Messages(LogSystem::LogLevel::Debug),
      (std::vector<std::string>{"Delete files:", "\tfile " + q(root / "no") + " not found",
                                "\t" + q(root / "tree") + " was deleted",
                                "\t" + q(root / "x.txt") + " was deleted", "Delete files done."}));
  // A file, a directory, the whole sibling directory, and the parent that contains the root
  // itself. The last would take the root with it if it were accepted.
  for (const fs::path& elsewhere : {outside / "x.txt", outside / "tree", outside, dir.path()}) {
    SCOPED_TRACE(elsewhere.string());
    try {
      PatchSystemTools::DeleteFiles(root, {elsewhere.string()});
      ADD_FAILURE() << "not refused";
    } catch (const PatchSystem::IoError& e) {
      EXPECT_EQ(std::string(e.what()), "Can't delete " + q(root));
      // The refused name appears only in the nested error, as the outer message gives just the
      // root.
      EXPECT_NE(boost::diagnostic_information(e).find("The name " + q(elsewhere) + " to delete "),
                std::string::npos)
          << boost::diagnostic_information(e);
    }
    // Looked at after each name, so that a wrong deletion is reported with the name that caused
    // it.
    EXPECT_EQ(Join(Snapshot(outside)),
              Join(Expected({{'f', "x.txt", "outside"}, {'f', "tree/t", "T"}})));
  }
}

TEST(DeleteFilesTest, AFailureStopsAtTheFailingNameAndNamesTheDirectory) {
  TestSupport::TempDir dir;
  const fs::path root = dir.path() / "install";
  Build(root, {{'f', "a.txt", "A"}, {'f', "locked/b.txt", "B"}, {'f', "z.txt", "Z"}});
  // The attribute is on the subdirectory, not on the root, so "a.txt" can still be deleted while
  // "b.txt" cannot be removed from "locked".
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
  // There is no way back after a failure: what was deleted before stays deleted, and the names
  // after the failing one are not tried. In sorted order that is "a.txt" before "locked" and
  // "z.txt" after it.
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_TRUE(fs::exists(root / "locked" / "b.txt"));
  EXPECT_TRUE(fs::exists(root / "z.txt"));
  // Must hold before back() is called, which is undefined on an empty vector.
  ASSERT_FALSE(log.Messages(LogSystem::LogLevel::Debug).empty());
  // The closing line belongs to a complete run, so after a failure it must not be the last
  // message.
  EXPECT_NE(log.Messages(LogSystem::LogLevel::Debug).back(), "Delete files done.");
}

}  // namespace
