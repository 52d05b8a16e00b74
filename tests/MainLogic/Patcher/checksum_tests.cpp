/*
 * Checks the checksum functions for links and files, and the copy that returns a checksum, on
 * small trees built in a temporary directory. The failure tests look at the message and mostly
 * also at whether a cause is nested, since the same outer message can come from different steps.
 * Where both error types matter, FileReadError is caught before PatchSystemError, so that a read
 * error is told apart from a general one.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "PatcherTestSupport.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace PatcherTest;
using namespace PatchSystemTools;

namespace {

// Boost returns a null pointer when no such info is attached, so this tells an error that wraps an
// earlier one from one thrown directly.
bool HasNestedCause(const boost::exception& error) {
  return boost::get_error_info<boost::errinfo_nested_exception>(error) != nullptr;
}

// The result is the link's own text, not a hash, and "nowhere" shows that the target need not
// exist.
TEST(CalculateSymlinkSHA1Test, IsTheTargetTextWhateverItNames) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  TestSupport::TempDir dir;
  Build(dir.path(), {{'f', "data", "content"},
                     {'l', "up", "../data"},
                     {'l', "here", "data"},
                     {'l', "nowhere", "no/such/thing"}});
  EXPECT_EQ(CalculateSymlinkSHA1(dir.path() / "up"), "../data");
  EXPECT_EQ(CalculateSymlinkSHA1(dir.path() / "here"), "data");
  EXPECT_EQ(CalculateSymlinkSHA1(dir.path() / "nowhere"), "no/such/thing");
}

TEST(CalculateSymlinkSHA1Test, NoLinkIsAChecksumError) {
  TestSupport::TempDir dir;
  Build(dir.path(), {{'f', "plain", "content"}});
  // A regular file and an absent path must fail alike, since neither has a target text to read.
  for (const char* name : {"plain", "missing"}) {
    SCOPED_TRACE(name);
    try {
      CalculateSymlinkSHA1(dir.path() / name);
      ADD_FAILURE() << "no error";
    } catch (const PatchSystem::FileReadError&) {
      ADD_FAILURE() << "not a read error";
    } catch (const PatchSystem::PatchSystemError& error) {
      EXPECT_EQ(std::string(error.what()), "Error during calculating CRC of symlink");
      EXPECT_TRUE(HasNestedCause(error));
    }
  }
}

TEST(CalculateFileSHA1Test, UnopenableFileIsAReadErrorWithoutName) {
  TestSupport::TempDir dir;
  try {
    CalculateFileSHA1(dir.path() / "missing.bin", 2048);
    FAIL() << "no error";
  } catch (const PatchSystem::FileReadError& error) {
    EXPECT_EQ(std::string(error.what()), "Can't calculate CRC: failed to open file");
    // No cause is nested, unlike a failure while reading.
    EXPECT_FALSE(HasNestedCause(error));
  }
}

TEST(CalculateFileSHA1Test, AReadErrorIsNotAChecksum) {
  // A directory opens for reading here, but every read fails: that must not
  // pass as the checksum of an empty file.
  TestSupport::TempDir dir;
  try {
    const std::string checksum = CalculateFileSHA1(dir.path(), 1);
    ADD_FAILURE() << "checksum " << checksum;
  } catch (const PatchSystem::FileReadError&) {
    // Also sound: the directory was refused at the open.
  } catch (const PatchSystem::PatchSystemError& error) {
    // When the directory does open, the failing read is reported as the general error with the
    // cause nested.
    EXPECT_EQ(std::string(error.what()), "Calculating CRC error");
    EXPECT_TRUE(HasNestedCause(error));
  }
}

TEST(CopyFileWithSHA1Test, CopiesAndReturnsTheChecksumOfTheContent) {
  TestSupport::TempDir dir;
  const fs::path to = dir.path() / "out.bin";
  // Covers the empty file and both sides of 1024. Even the largest size stays below the 8000 bytes
  // already in the output, so a leftover tail would show.
  for (std::size_t size : {0, 1, 1024, 1025, 5000}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string bytes(size, '\0');
    // 37 is odd, so any 256 successive bytes hold every byte value, zero and line ends included.
    // For example, i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    WriteFile(dir.path() / "in.bin", bytes);
    // A longer existing output is truncated.
    WriteFile(to, std::string(8000, 'x'));
    EXPECT_EQ(CopyFileWithSHA1(dir.path() / "in.bin", to, 1), CalculateStringSHA1(bytes));
    EXPECT_EQ(ReadFile(to), bytes);
  }
}

TEST(CopyFileWithSHA1Test, MissingSourceLeavesTheOutputAlone) {
  TestSupport::TempDir dir;
  const fs::path to = dir.path() / "out.bin";
  try {
    CopyFileWithSHA1(dir.path() / "missing.bin", to, 2048);
    FAIL() << "no error";
  } catch (const PatchSystem::FileReadError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to copy file");
    EXPECT_FALSE(HasNestedCause(error));
  }
  // No output file means that the source is opened before the output is created.
  EXPECT_FALSE(fs::exists(to));
}

// Every way the output can fail is a failed copy with its cause nested.
TEST(CopyFileWithSHA1Test, AFailedOutputIsAFailedCopy) {
  TestSupport::TempDir dir;
  const fs::path source = dir.path() / "in.bin";
  // Too large for a usual stream buffer, so a full disk shows up during the copy; the small file
  // fails only at the flush.
  WriteFile(source, std::string(3 * 1024 * 1024, 'q'));
  const fs::path smallSource = dir.path() / "small.bin";
  WriteFile(smallSource, "a few bytes");
  fs::create_directories(dir.path() / "locked");
  // Declared after `dir`, so it is destroyed first and clears the attribute before the temporary
  // directory is removed.
  ImmutableDirectory locked(dir.path() / "locked");

  struct Row {
    const char* name;
    fs::path from;
    fs::path to;
    std::string cause;
  };
  std::vector<Row> rows = {
      {"output is a directory", source, dir.path(), "Can't open for writing"},
      {"output folder is missing", source, dir.path() / "no" / "out.bin", "Can't open for writing"},
      {"disk full on a large write", source, "/dev/full", "Can't write"},
      {"disk full when the buffer is flushed", smallSource, "/dev/full", "Can't write"},
  };
  if (locked.Available()) {
    rows.push_back({"output folder refuses new files", source, dir.path() / "locked" / "out.bin",
                    "Can't open for writing"});
  }
  // Drops the two "/dev/full" rows by position, so they must stay third and fourth in the table.
  // The "locked" row, added at the end, is not affected.
  if (!fs::exists("/dev/full")) rows.erase(rows.begin() + 2, rows.begin() + 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      const std::string checksum = CopyFileWithSHA1(row.from, row.to, 1);
      ADD_FAILURE() << "copy passed with checksum " << checksum;
    } catch (const PatchSystem::FileReadError& error) {
      EXPECT_EQ(std::string(error.what()), "Failed to copy file");
      ASSERT_TRUE(HasNestedCause(error));
      // The outer message is the same for each row; the step that failed is named only in the
      // nested error, which this text includes.
      const std::string diagnostic = boost::diagnostic_information(error);
      EXPECT_NE(diagnostic.find(row.cause), std::string::npos) << diagnostic;
    }
  }
}

TEST(CopyFileWithSHA1Test, AnUnreadableSourceIsAFailedCopy) {
  TestSupport::TempDir dir;
  const fs::path to = dir.path() / "out.bin";
  try {
    // The source is a directory, which may fail at the open or at the first read, so neither a
    // nested cause nor the state of the output is checked.
    const std::string checksum = CopyFileWithSHA1(dir.path(), to, 1);
    ADD_FAILURE() << "copy passed with checksum " << checksum;
  } catch (const PatchSystem::FileReadError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to copy file");
  }
}

}  // namespace
