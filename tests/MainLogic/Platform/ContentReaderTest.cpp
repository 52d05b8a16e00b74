#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "MainLogic/Platform/ContentReader.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/LastError.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

const char* KindName(Platform::ContentKind kind) {
  switch (kind) {
    case Platform::ContentKind::File:
      return "file";
    case Platform::ContentKind::Link:
      return "link";
    case Platform::ContentKind::Other:
      return "other";
    case Platform::ContentKind::Failed:
      return "failed";
  }
  return "?";
}

// Everything the open file holds, read in pieces of `piece` bytes.
std::string ReadAll(Platform::ContentReader& reader, std::size_t piece) {
  std::string content;
  std::vector<char> buffer(piece);
  for (;;) {
    std::size_t got = 0;
    EXPECT_TRUE(reader.Read(buffer.data(), buffer.size(), &got));
    if (got == 0) return content;
    content.append(buffer.data(), got);
  }
}

// A folder of one entry of each kind the reader tells apart, as the rows of
// both tests below open them.
struct Row {
  const char* name;
  Platform::ContentKind kind;
  std::string content;  // files only
};

std::vector<Row> MakeEntries(const fs::path& dir) {
  std::vector<Row> rows;
  WriteFileBytes(dir / "empty", "");
  rows.push_back({"empty", Platform::ContentKind::File, ""});
  WriteFileBytes(dir / "small.txt", "small\r\n");
  rows.push_back({"small.txt", Platform::ContentKind::File, "small\r\n"});
  std::string large(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  WriteFileBytes(dir / "large.bin", large);
  rows.push_back({"large.bin", Platform::ContentKind::File, large});
  fs::create_directory(dir / "folder");
  rows.push_back({"folder", Platform::ContentKind::Other, ""});
  rows.push_back({"missing", Platform::ContentKind::Failed, ""});
#ifndef _WIN32
  // A link is the link, even when what it leads to is a readable file.
  fs::create_symlink("small.txt", dir / "link");
  rows.push_back({"link", Platform::ContentKind::Link, ""});
  fs::create_symlink("nowhere", dir / "dangling");
  rows.push_back({"dangling", Platform::ContentKind::Link, ""});
  // A pipe is refused without waiting for a writer.
  EXPECT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  rows.push_back({"pipe", Platform::ContentKind::Other, ""});
#endif
  return rows;
}

void ExpectRow(const Row& row, Platform::ContentKind opened, Platform::ContentReader& reader) {
  ASSERT_EQ(KindName(opened), std::string(KindName(row.kind)));
  if (opened == Platform::ContentKind::Failed) {
    EXPECT_NE(Platform::ReadLastError().system, 0);
    return;
  }
  if (opened != Platform::ContentKind::File) {
    std::size_t got = 1;
    char byte = 0;
    EXPECT_FALSE(reader.Read(&byte, 1, &got)) << "nothing is open";
    EXPECT_EQ(got, 0u);
    return;
  }
  EXPECT_EQ(reader.Size(), row.content.size());
  // Pieces smaller and larger than the file.
  EXPECT_EQ(ReadAll(reader, 4096), row.content);
}

TEST(ContentReader, OpensFilesAloneByPathOrByNameInAnOpenFolder) {
  TempDir temp;
  const std::vector<Row> rows = MakeEntries(temp.path());
  Platform::DirectoryHandle folder;
  ASSERT_TRUE(folder.Open(temp.path().c_str()));
  // One reader for every row: each open closes what the one before opened.
  Platform::ContentReader byPath;
  Platform::ContentReader byName;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      SCOPED_TRACE("by path");
      Platform::ClearLastError();
      ExpectRow(row, byPath.Open((temp.path() / row.name).c_str()), byPath);
    }
    {
      SCOPED_TRACE("by name in the open folder");
      Platform::ClearLastError();
      ExpectRow(row, byName.OpenIn(folder, fs::path(row.name).c_str()), byName);
    }
  }
}

TEST(ContentReader, AFolderThatIsNotOpenOpensNothing) {
  TempDir temp;
  WriteFileBytes(temp.path() / "file", "x");
  Platform::DirectoryHandle closed;
  Platform::ContentReader reader;
  ASSERT_EQ(reader.Open((temp.path() / "file").c_str()), Platform::ContentKind::File);
  Platform::ClearLastError();
  EXPECT_EQ(reader.OpenIn(closed, fs::path("file").c_str()), Platform::ContentKind::Failed);
  EXPECT_NE(Platform::ReadLastError().system, 0);
  // What was open before is closed.
  std::size_t got = 1;
  char byte = 0;
  EXPECT_FALSE(reader.Read(&byte, 1, &got));
}

}  // namespace
