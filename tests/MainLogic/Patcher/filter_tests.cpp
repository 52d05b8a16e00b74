/*
 * Checks how file masks decide whether a path is included, together with the path helpers behind
 * that decision. A mask becomes an anchored regular expression; the filter cuts its base directory
 * off the path and tries the masks in the order they were added, ignoring case. The first matching
 * include or exclude mask decides, and a path that none matches is included. Each decision writes
 * a debug message, which the tests capture to see the exact text that was matched. Expected texts
 * are built with the native separator so that the same rows hold on Windows and POSIX.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/PatchSystemTools.h"
#include "PatcherTestSupport.h"
#include "support/LogCapture.h"

namespace fs = boost::filesystem;
using PatchSystemTools::FileFilter;
using PatchSystemTools::FileMask;
using PatchSystemTools::MaskToRegex;

namespace {

// The native separator as text: the separator of relative path texts.
const std::string kSep(1, static_cast<char>(fs::path::preferred_separator));
// True on Windows; expectations that differ between the systems are written in terms of it.
const bool kBackslashSeparates = fs::path::preferred_separator == '\\';

// Escaping has to come first: were "*" turned into ".*" beforehand, escaping would make its dot
// literal. So "*.DLL" has its own dot escaped and then gains a free one for the asterisk. Braces
// pass through unescaped, which the bad mask test further down relies on.
TEST(MaskToRegexTest, EscapesThenTranslatesWildcards) {
  struct Row {
    std::string mask;
    std::string regex;
  };
  const Row rows[] = {
      {"*", "^.*$"},
      {"?", "^.$"},
      {"", "^$"},
      {".finalize_data/*", "^\\.finalize_data\\/.*$"},
      {".finalize_data\\*", "^\\.finalize_data\\\\.*$"},
      {".finalize_data", "^\\.finalize_data$"},
      {"*.DLL", "^.*\\.DLL$"},
      {"^$|()[]+", "^\\^\\$\\|\\(\\)\\[\\]\\+$"},
      {"a{2}", "^a{2}$"},
      // A backslash before a wildcard stays a literal backslash.
      {"\\?", "^\\\\.$"},
      {"\\*", "^\\\\.*$"},
      {"a\\b", "^a\\\\b$"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("mask " + row.mask);
    EXPECT_EQ(MaskToRegex(row.mask), row.regex);
  }
}

struct MatchRow {
  std::string relative;
  bool included;
};

// Decides for `relative` (with "/" separators) below a base directory.
bool Decide(const FileFilter& filter, const std::string& relative) {
  // Masks are compared with native separators, so the "/" of the rows has to be converted before
  // the filter sees the path.
  const fs::path full = filter.baseDir / fs::path(relative).make_preferred();
  return filter.IsIncluded(full.string());
}

// Two masks are needed because the one ending in a separator and "*" cannot match the bare
// directory name. The anchors keep "bin/.finalize_data/x" and ".finalize_data_old" included, and
// the escaped dot does the same for "xfinalize_data".
TEST(FileFilterTest, RecordDirectoryMasks) {
  FileFilter filter;
  filter.baseDir = fs::path("/patch/dir");
  filter.AddExcludeMask(".finalize_data" + kSep + "*");
  filter.AddExcludeMask(".finalize_data");
  const MatchRow rows[] = {
      {".finalize_data/patch_info.xml", false},
      {".finalize_data", false},
      {".FINALIZE_DATA/Patch_Info.XML", false},
      {".finalize_data/sub/deeper.txt", false},
      {"bin/.finalize_data/x", true},
      {".finalize_data_old", true},
      {"xfinalize_data", true},
      {"bin/app.exe", true},
  };
  for (const MatchRow& row : rows) {
    SCOPED_TRACE(row.relative);
    EXPECT_EQ(Decide(filter, row.relative), row.included);
  }
}

// The order of the masks carries the result: "bin/sub/x.Dll" meets "*.DLL" before the exclusion of
// "bin", while "bin/foo.exe" falls through to that exclusion. "ab" escapes "a?b" because "?" needs
// exactly one character.
TEST(FileFilterTest, FirstDecidingMaskWinsIgnoringCase) {
  FileFilter filter;
  filter.baseDir = fs::path("/game");
  // It stands first on purpose: if a matching mask of another type ended the search, the masks
  // after it would not be reached.
  filter.masks.emplace_back(7, "*");  // matches, but of no type that decides
  filter.AddIncludeMask("*.DLL");
  filter.AddExcludeMask("bin" + kSep + "*");
  filter.AddExcludeMask("a?b");
  filter.AddIncludeMask("*");
  const MatchRow rows[] = {
      {"bin/Foo.dll", true},  // the asterisk crosses separators
      {"bin/sub/x.Dll", true}, {"bin/foo.exe", false}, {"BIN/foo.exe", false},
      {"a/b", false},  // "?" stands for a separator as well
      {"axb", false},          {"ab", true},           {"readme.txt", true},
  };
  for (const MatchRow& row : rows) {
    SCOPED_TRACE(row.relative);
    EXPECT_EQ(Decide(filter, row.relative), row.included);
  }
}

TEST(FileFilterTest, SeparatorsMatchOnlyTheNativeSeparator) {
  FileFilter filter;
  filter.baseDir = fs::path("/base");
  filter.AddExcludeMask("a/b");
  filter.AddExcludeMask("c\\d");
  // Relative texts use the native separator; a mask with the other one
  // matches only a file name that contains that very character.
  EXPECT_EQ(Decide(filter, "a/b"), kBackslashSeparates);
  // On POSIX the path stays "c/d", which the mask "c\d" does not match, so the file is included;
  // on Windows it becomes "c\d" and is excluded.
  EXPECT_EQ(Decide(filter, "c/d"), !kBackslashSeparates);
  if (!kBackslashSeparates) {
    // On POSIX "\" is an ordinary file name character.
    EXPECT_FALSE(filter.IsIncluded("/base/c\\d"));
  }
}

TEST(FileFilterTest, LogsEachDecision) {
  FileFilter filter;
  filter.baseDir = fs::path("/base");
  filter.AddIncludeMask("*.dll");
  filter.AddExcludeMask("*.tmp");
  // The capture has to exist before the calls whose messages are compared. The messages keep the
  // case of the path and the mask as written, though matching ignores case.
  TestSupport::LogCapture log;
  EXPECT_TRUE(filter.IsIncluded("/base/bin/A.DLL"));
  EXPECT_FALSE(filter.IsIncluded("/base/x.tmp"));
  EXPECT_TRUE(filter.IsIncluded("/base/readme"));
  EXPECT_EQ(log.Messages(LogSystem::LogLevel::Debug),
            (std::vector<std::string>{
                "-- file bin" + kSep + "A.DLL included by mask *.dll",
                "-- file x.tmp excluded by mask *.tmp",
                "-- file readme doesn't match by component's filefilter",
            }));
}

TEST(FileFilterTest, EmptyFilterIncludesEverything) {
  FileFilter filter;
  TestSupport::LogCapture log;
  EXPECT_TRUE(filter.IsIncluded(fs::path("/any/where.txt").make_preferred().string()));
  // Without a base directory the full path is matched.
  EXPECT_EQ(
      log.Messages(LogSystem::LogLevel::Debug),
      (std::vector<std::string>{"-- file " + fs::path("/any/where.txt").make_preferred().string() +
                                " doesn't match by component's filefilter"}));
}

TEST(FileFilterTest, FullPathIsMatchedWithoutBaseDirectory) {
  FileFilter filter;
  // The leading "*" takes up everything before "cache"; without it the anchored mask would have to
  // match from the start of the full path.
  filter.AddExcludeMask("*" + kSep + "cache" + kSep + "*");
  EXPECT_FALSE(filter.IsIncluded(fs::path("/game/cache/x").make_preferred().string()));
  EXPECT_TRUE(filter.IsIncluded(fs::path("/game/data/x").make_preferred().string()));
}

TEST(FileMaskTest, AnEditedMaskIsUsedFromTheNextMatchOn) {
  FileMask mask(FileMask::Exclude, "*.log");
  EXPECT_TRUE(mask.Matches("a.log"));
  // The field is assigned directly, so an expression kept from the first match must not be reused:
  // it would still match "a.log".
  mask.mask = "*.txt";
  EXPECT_FALSE(mask.Matches("a.log"));
  EXPECT_TRUE(mask.Matches("a.TXT"));
}

// A repeat whose minimum exceeds its maximum, as in "x{2,1}", is no valid expression. Adding the
// mask does not compile it, so the error surfaces in IsIncluded.
TEST(FileMaskTest, ABadMaskFailsWhenItIsFirstMatched) {
  FileFilter filter;
  filter.baseDir = fs::path("/base");
  EXPECT_NO_THROW(filter.AddExcludeMask("x{2,1}"));
  EXPECT_THROW(filter.IsIncluded("/base/x"), boost::regex_error);
  // The second call shows that a failed compilation is not remembered as a usable expression.
  EXPECT_THROW(filter.IsIncluded("/base/x"), boost::regex_error);
}

// The base is removed only if it matches from the start, case included; otherwise the whole path
// comes back, joined with the native separator. Equal paths give an empty result, and an empty
// base leaves "x/y" as given.
TEST(RelativePathTest, Cases) {
  struct Row {
    std::string p;
    std::string base;
    std::string relative;
  };
  const Row rows[] = {
      {"/base/a/b", "/base", "a" + kSep + "b"},
      {"/base/a", "/base", "a"},
      {"/base", "/base", ""},
      {"x/y", "", "x/y"},
      {"/other/a", "/base", "/other" + kSep + "a"},
      // No normalisation: a trailing separator makes another path.
      {"/base/a", "/base/", "/base" + kSep + "a"},
      {"/Base/a", "/base", "/Base" + kSep + "a"},
      {"rel/base/a", "rel/base", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.p + " against " + row.base);
    EXPECT_EQ(PatchSystemTools::RelativePath(fs::path(row.p), fs::path(row.base)).string(),
              row.relative);
  }
}

TEST(SamePathTextTest, CharacterByCharacterWithSeparatorsAlike) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"C:/Game/patch", "C:/Game/patch", true},
      {"C:/Game/patch", "C:\\Game\\patch", kBackslashSeparates},
      {"C:/Game/patch", "c:/game/patch", false},
      {"C:/Game/patch/", "C:/Game/patch", false},
      {"C:/Game/./patch", "C:/Game/patch", false},
      {"C://Game", "C:/Game", false},
      {"", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    EXPECT_EQ(PatchSystemTools::SamePathText(fs::path(row.a), fs::path(row.b)), row.same);
    // Swapping the arguments checks that the comparison is symmetric.
    EXPECT_EQ(PatchSystemTools::SamePathText(fs::path(row.b), fs::path(row.a)), row.same);
  }
}

}  // namespace

// The filter has no masks, so every row ends in the "doesn't match" message, which contains the
// text that was matched. The expectation is computed from parent and file name, so it follows
// whatever Boost takes as the file name of "/stage/sub/".
TEST(FileFilterTest, MatchesTheRelativeTextOfParentAndFileName) {
  // Whatever the shape of the path, the filter matches RelativePath of the
  // parent joined with the file name.
  const struct {
    const char* path;
    const char* base;
  } rows[] = {
      {"/stage/a.txt", "/stage"},          {"/stage/sub/deep/a.txt", "/stage"},
      {"/stage//sub/a.txt", "/stage"},     {"/stage/./a.txt", "/stage"},
      {"/stage/../stage/a.txt", "/stage"}, {"/stage/sub/", "/stage"},
      {"/stage/.hidden", "/stage"},        {"/stage/..x", "/stage"},
      {"/stagex/a.txt", "/stage"},         {"/other/a.txt", "/stage"},
      {"/stage/a.txt", "/stage/"},         {"/stage/a\\b.txt", "/stage"},
      {"relative/a.txt", "relative"},      {"/stage/sub/a.txt", "/stage/sub"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " against " + row.base);
    FileFilter filter;
    filter.baseDir = row.base;
    TestSupport::LogCapture log;
    // The call is made for its log message; the result is not needed.
    filter.IsIncluded(row.path);
    const fs::path p(row.path);
    const std::string expected =
        (PatchSystemTools::RelativePath(p.parent_path(), filter.baseDir) / p.filename()).string();
    // This one aborts the test, because the next check indexes the first message and must not run
    // on an empty list.
    ASSERT_EQ(log.Messages(LogSystem::LogLevel::Debug).size(), 1u);
    EXPECT_EQ(log.Messages(LogSystem::LogLevel::Debug)[0],
              "-- file " + expected + " doesn't match by component's filefilter");
  }
}
