// FileStreams: files opened by their native names (non-ASCII names
// included), and documents read alike whatever line ends they were written
// with.
#include "MainLogic/Base/FileStreams.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/Files.h"
#include "support/TempDir.h"

namespace {

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

// A folder and a file name with letters outside every ANSI code page but
// one, a blank, and letters outside Latin-1.
fs::path NonAsciiDir(const fs::path& base) { return base / "Grüße Spiel" / "Ωμέγα"; }

// Test programs convert like the product (tests/support/Utf8Paths.cpp), so
// the UTF-8 names below mean the same files on every platform.
TEST(FileStreams, PathsOfTestProgramsConvertAsUtf8) {
  EXPECT_EQ(fs::path(L"Gr\u00FC\u00DFe \u03A9").string(), "Grüße Ω");
  EXPECT_EQ(fs::path("Grüße Ω").wstring(), L"Gr\u00FC\u00DFe \u03A9");
}

TEST(FileStreams, WritesAndReadsBackUnderANonAsciiName) {
  TestSupport::TempDir dir;
  const fs::path file = NonAsciiDir(dir.path()) / "Überschrift ё.txt";
  fs::create_directories(file.parent_path());
  {
    std::ofstream out = FileStreams::OpenForWriting(file, std::ios::binary);
    ASSERT_TRUE(out.good());
    out << "first\nsecond";
  }
  // The name on disk is the UTF-8 text, not a re-encoding of it.
  bool found = false;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    found = found || entry.path().filename().string() == "Überschrift ё.txt";
  EXPECT_TRUE(found);
  std::ifstream in = FileStreams::OpenForReading(file, std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
}

TEST(FileStreams, TheModesGiveAppendAndTruncate) {
  TestSupport::TempDir dir;
  const fs::path file = NonAsciiDir(dir.path()) / "log ä.txt";
  WriteFile(file, "one\n");
  FileStreams::OpenForWriting(file, std::ios::app | std::ios::binary) << "two\n";
  EXPECT_EQ(ReadFile(file), "one\ntwo\n");
  FileStreams::OpenForWriting(file, std::ios::binary) << "three\n";
  EXPECT_EQ(ReadFile(file), "three\n");
}

TEST(FileStreams, AFileThatCannotBeOpenedGivesAFailedStream) {
  TestSupport::TempDir dir;
  EXPECT_FALSE(FileStreams::OpenForReading(dir.path() / "missing ü.txt").is_open());
  EXPECT_FALSE(FileStreams::OpenForWriting(dir.path() / "no dir" / "x.txt").is_open());
  EXPECT_FALSE(FileStreams::ReadDocument(dir.path() / "missing ü.txt").has_value());
}

TEST(FileStreams, NormaliseLineEnds) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"LF stays", "a\nb\n", "a\nb\n"},
      {"CR LF", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR", "a\rb\r", "a\nb\n"},
      {"CR CR LF is two line ends", "a\r\r\nb", "a\n\nb"},
      {"LF CR is two line ends", "a\n\rb", "a\n\nb"},
      {"CR at the very end", "a\r", "a\n"},
      {"only CR LF", "\r\n", "\n"},
      {"mixed", "x\r\ny\nz\rw", "x\ny\nz\nw"},
      {"a NUL byte is kept", std::string("a\0\r\nb", 5), std::string("a\0\nb", 4)},
      {"UTF-8 is untouched", "Grüße\r\nΩ", "Grüße\nΩ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FileStreams::NormaliseLineEnds(row.in), row.out);
  }
}

TEST(FileStreams, ReadDocumentReadsBinaryAndNormalises) {
  TestSupport::TempDir dir;
  const fs::path file = NonAsciiDir(dir.path()) / "versions.xml";
  // Larger than one read buffer, so that a CR LF falls across the border of
  // two reads somewhere.
  std::string crlf, lf;
  for (int i = 0; i < 5000; ++i) {
    crlf += "line " + std::to_string(i) + "\r\n";
    lf += "line " + std::to_string(i) + "\n";
  }
  WriteFile(file, crlf);
  const auto text = FileStreams::ReadDocument(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, lf);

  WriteFile(file, "");
  const auto empty = FileStreams::ReadDocument(file);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

}  // namespace
