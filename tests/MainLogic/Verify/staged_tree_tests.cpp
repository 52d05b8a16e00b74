// The staged tree as the check goes through it: walked in the manifest's
// order without a list of the whole tree, and each file read once through
// its open folder.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/ContentBatch.h"
#include "MainLogic/Platform/ContentReader.h"
#include "MainLogic/Verify/Digest.h"
#include "MainLogic/Verify/StagedFileReader.h"
#include "MainLogic/Verify/StagedTreeWalk.h"
#include "support/Files.h"
#include "support/SignedUpdate.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using TestSupport::WriteFile;

namespace {

const char* KindName(Verify::ManifestEntry::Kind kind) {
  switch (kind) {
    case Verify::ManifestEntry::Kind::Directory:
      return "dir";
    case Verify::ManifestEntry::Kind::File:
      return "file";
    case Verify::ManifestEntry::Kind::Link:
      return "link";
  }
  return "?";
}

// Names whose byte order puts a folder's entries apart from the folder
// itself: " " (0x20), "-" (0x2D) and "." (0x2E) sort before "/" (0x2F), "0"
// after it, and bytes of UTF-8 letters after every ASCII one.
TEST(StagedTreeWalk, VisitsEveryEntryInByteOrderOfItsPathAndReachesItsFile) {
  TestSupport::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/x", "in a"},
      {"a-b", "dash"},
      {"a.txt", "dot"},
      {"a b", "space"},
      {"a0/deep/f", "deep"},
      {"z", "z"},
      {"\xc3\xa4/\xc3\xa4.txt", "umlaut"},
      {"a/.finalize_data/kept", "only the top one is left out"},
  };
  for (const auto& [path, content] : files)
    WriteFile(Verify::StagedPath(dir.path(), path), content);
  fs::create_directory(dir.path() / "empty");
  // The record directory at the top, whatever its letter case.
  WriteFile(dir.path() / ".finalize_data" / "patch_info.xml", "record");
  WriteFile(dir.path() / ".Finalize_Data" / "other", "record");
  std::vector<std::string> expected = {"a",
                                       "a b",
                                       "a-b",
                                       "a.txt",
                                       "a/.finalize_data",
                                       "a/.finalize_data/kept",
                                       "a/x",
                                       "a0",
                                       "a0/deep",
                                       "a0/deep/f",
                                       "empty",
                                       "z",
                                       "\xc3\xa4",
                                       "\xc3\xa4/\xc3\xa4.txt"};
  // The order stated once more as what it is.
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));

  Verify::StagedTreeWalk walk(dir.path());
  std::vector<std::string> visited;
  Platform::ContentReader reader;
  while (walk.Next()) {
    visited.push_back(walk.Path());
    SCOPED_TRACE(walk.Path());
    EXPECT_EQ(walk.FullPath(), Verify::StagedPath(dir.path(), walk.Path()));
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&](const auto& f) { return f.first == walk.Path(); });
    EXPECT_EQ(KindName(walk.Kind()), std::string(file != files.end() ? "file" : "dir"));
    if (walk.Kind() != Verify::ManifestEntry::Kind::File) continue;
    // The file is reached by its name in its open folder.
    ASSERT_EQ(reader.OpenIn(walk.Folder(), walk.Name()), Platform::ContentKind::File);
    char buffer[64];
    std::size_t got = 0;
    ASSERT_TRUE(reader.Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), file->second);
  }
  EXPECT_EQ(visited, expected);
}

TEST(StagedTreeWalk, ALinkIsVisitedWithItsTargetAndAnythingElseIsNamed) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  TestSupport::TempDir dir;
  WriteFile(dir.path() / "d" / "real.txt", "real");
  fs::create_symlink("real.txt", dir.path() / "d" / "alias");
  fs::create_directory_symlink("d", dir.path() / "d link");
  Verify::StagedTreeWalk walk(dir.path());
  std::vector<std::string> visited;
  while (walk.Next()) {
    visited.push_back(std::string(KindName(walk.Kind())) + " " + walk.Path() + " " + walk.Target());
  }
  // A link to a folder is not entered.
  EXPECT_EQ(visited, (std::vector<std::string>{"dir d ", "link d link d", "link d/alias real.txt",
                                               "file d/real.txt "}));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir.path() / "d" / "pipe").c_str(), 0600), 0);
  Verify::StagedTreeWalk refused(dir.path());
  try {
    while (refused.Next()) {
    }
    ADD_FAILURE() << "a pipe was walked";
  } catch (const PatchSystem::FileReadError& error) {
    EXPECT_NE(std::string(error.what()).find("neither a file, a folder nor a link"),
              std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("pipe"), std::string::npos) << error.what();
  }
#endif
}

TEST(StagedTreeWalk, AStagingDirectoryThatCantBeListedIsNamed) {
  TestSupport::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  try {
    Verify::StagedTreeWalk walk(missing);
    ADD_FAILURE() << "listed";
  } catch (const PatchSystem::FileReadError& error) {
    EXPECT_NE(std::string(error.what()).find("can't be listed"), std::string::npos) << error.what();
    const std::string* subject = boost::get_error_info<SubjectPathInfo>(error);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(*subject, missing.string());
    EXPECT_NE(boost::get_error_info<SystemErrorInfo>(error), nullptr);
  }
}

// One reader for a whole tree: sizes around its buffer, a size that differs
// from the expected one, a check of sizes alone, and what is not a file.
TEST(StagedFileReader, GivesEachFilesSizeAndDigestWhateverItsSize) {
  TestSupport::TempDir dir;
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Row {
    const char* name;
    std::uint64_t size;
    std::uint64_t expected;  // the size the caller expects
    bool readContent;
    bool hashed;
  };
  const Row rows[] = {
      {"empty", 0, 0, true, true},
      {"one byte", 1, 1, true, true},
      {"one byte short of the buffer", kMiB - 1, kMiB - 1, true, true},
      {"as large as the buffer", kMiB, kMiB, true, true},
      {"one byte more than the buffer", kMiB + 1, kMiB + 1, true, true},
      {"twice the buffer", 2 * kMiB, 2 * kMiB, true, true},
      {"another size than expected", 10, 11, true, false},
      {"sizes alone", 10, 10, false, false},
  };
  Verify::StagedFileReader reader;
  Platform::DirectoryHandle folder;
  ASSERT_TRUE(folder.Open(dir.path().c_str()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string content(static_cast<std::size_t>(row.size), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    const fs::path file = dir.path() / row.name;
    WriteFile(file, content);
    const auto& read = reader.ReadIn(
        folder, fs::path(row.name).c_str(), [&] { return file; }, &row.expected, row.readContent);
    EXPECT_TRUE(read.isFile);
    EXPECT_EQ(read.size, row.size);
    ASSERT_EQ(read.hashed, row.hashed);
    if (row.hashed) {
      EXPECT_EQ(std::string(read.sha256, sizeof read.sha256),
                Verify::HexText(Verify::DigestOf(Verify::Digest::Algorithm::Sha256, content)));
    }
    // By path, the same.
    const auto& byPath = reader.Read(file, &row.expected, row.readContent);
    EXPECT_EQ(byPath.size, row.size);
    EXPECT_EQ(byPath.hashed, row.hashed);
  }
  const auto& folderRead = reader.Read(dir.path(), nullptr, true);
  EXPECT_FALSE(folderRead.isFile);
}

TEST(StagedFileReader, AFileThatCantBeOpenedIsNamedWithTheSystemsReason) {
  TestSupport::TempDir dir;
  Platform::DirectoryHandle folder;
  ASSERT_TRUE(folder.Open(dir.path().c_str()));
  Verify::StagedFileReader reader;
  const fs::path named = dir.path() / "named in the error";
  try {
    reader.ReadIn(
        folder, fs::path("missing").c_str(), [&] { return named; }, nullptr, true);
    ADD_FAILURE() << "read";
  } catch (const PatchSystem::FileReadError& error) {
    EXPECT_NE(std::string(error.what()).find("can't be opened"), std::string::npos) << error.what();
    const std::string* subject = boost::get_error_info<SubjectPathInfo>(error);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(*subject, named.string());
    const boost::system::error_code* code = boost::get_error_info<SystemErrorInfo>(error);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, boost::system::errc::no_such_file_or_directory) << code->message();
  }
}

}  // namespace

// Reading a batch ahead is a shortcut, never another judge: every file reads
// as it does alone, whatever it holds, and also when the reads that follow
// ask for something else than what was read ahead.
TEST(StagedFileReader, WhatIsReadAheadReadsAsEachFileReadAlone) {
  TestSupport::TempDir dir;
  struct Row {
    const char* name;
    std::string content;     // none for a row that makes its own entry
    std::uint64_t expected;  // the size the caller expects
  };
  std::vector<Row> rows = {
      {"as expected", "the content", 11},
      {"another byte", "the c0ntent", 11},
      {"shorter", "the cont", 11},
      {"longer", "the content and more", 11},
      {"empty", "", 0},
      {"expected empty", "abc", 0},
      {"one byte", "x", 1},
      {"large", std::string(40000, 'y'), 40000},
      {"larger than expected, large", std::string(40000, 'y'), 39999},
      {"a folder", "", 5},
      {"missing", "", 5},
  };
  for (const Row& row : rows) {
    if (std::string(row.name) == "a folder") {
      fs::create_directory(dir.path() / row.name);
    } else if (std::string(row.name) != "missing") {
      WriteFile(dir.path() / row.name, row.content);
    }
  }
#ifndef _WIN32
  fs::create_symlink("as expected", dir.path() / "a link");
  rows.push_back({"a link", "", 11});
  ASSERT_EQ(::mkfifo((dir.path() / "a pipe").c_str(), 0600), 0);
  rows.push_back({"a pipe", "", 0});
#endif
  Platform::DirectoryHandle folder;
  ASSERT_TRUE(folder.Open(dir.path().c_str()));
  std::vector<fs::path::string_type> names;
  for (const Row& row : rows) names.push_back(fs::path(row.name).native());

  // What one read gave, as text: the result, or the error.
  const auto outcome = [&](Verify::StagedFileReader& reader, std::size_t i) -> std::string {
    try {
      const auto& read = reader.ReadIn(
          folder, names[i].c_str(), [&] { return dir.path() / rows[i].name; }, &rows[i].expected,
          true);
      return std::string(read.isFile ? "file " : "not a file ") + std::to_string(read.size) +
             (read.hashed ? " " + std::string(read.sha256, sizeof read.sha256) : "");
    } catch (const PatchSystem::FileReadError& error) {
      return error.what();
    }
  };
  std::vector<std::string> alone;
  Verify::StagedFileReader aloneReader;
  for (std::size_t i = 0; i < rows.size(); ++i) alone.push_back(outcome(aloneReader, i));

  std::vector<Verify::StagedFileReader::Upcoming> upcoming;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    upcoming.push_back({&folder, names[i].c_str(), rows[i].expected});
  }
  Verify::StagedFileReader ahead;
  {
    SCOPED_TRACE("read ahead, then in the same order");
    ahead.ReadAhead(upcoming.data(), upcoming.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(outcome(ahead, i), alone[i]) << rows[i].name;
    }
  }
  {
    SCOPED_TRACE("read ahead, then asked for the last file first");
    ahead.ReadAhead(upcoming.data(), upcoming.size());
    EXPECT_EQ(outcome(ahead, rows.size() - 1), alone.back());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(outcome(ahead, i), alone[i]) << rows[i].name;
    }
  }
}

// What a batch read is not read again, also after a file too large for the
// batch: a file removed after the batch read it is still taken as it was.
TEST(StagedFileReader, ABatchReadsOnPastALargeFile) {
  if (!Platform::ContentBatch().Available()) {
    GTEST_SKIP() << "this system reads no batches: every file is read alone";
  }
  TestSupport::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"f0", "zero"}, {"large", std::string(40000, 'l')},
      {"f2", "two"},  {"f3", "three"},
      {"f4", "four"}, {"f5", "five"},
      {"f6", "six"},  {"f7", "seven"}};
  std::vector<fs::path::string_type> names;
  std::vector<std::uint64_t> sizes;
  for (const auto& [name, content] : files) {
    WriteFile(dir.path() / name, content);
    names.push_back(fs::path(name).native());
    sizes.push_back(content.size());
  }
  Platform::DirectoryHandle folder;
  ASSERT_TRUE(folder.Open(dir.path().c_str()));
  std::vector<Verify::StagedFileReader::Upcoming> upcoming;
  for (std::size_t i = 0; i < files.size(); ++i) {
    upcoming.push_back({&folder, names[i].c_str(), sizes[i]});
  }
  Verify::StagedFileReader reader;
  reader.ReadAhead(upcoming.data(), upcoming.size());
  fs::remove(dir.path() / "f7");
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    const auto& read = reader.ReadIn(
        folder, names[i].c_str(), [&] { return dir.path() / files[i].first; }, &sizes[i], true);
    EXPECT_EQ(read.size, sizes[i]);
    EXPECT_EQ(
        std::string(read.sha256, sizeof read.sha256),
        Verify::HexText(Verify::DigestOf(Verify::Digest::Algorithm::Sha256, files[i].second)));
  }
}
