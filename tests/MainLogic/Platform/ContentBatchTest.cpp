#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "MainLogic/Platform/ContentBatch.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

struct Row {
  const char* name;
  std::size_t capacity;
  long long got;             // what the batch must say
  std::string content = "";  // what it must have read
  bool orFailed = false;     // -1 will do too
};

// A folder with one entry of each kind a batch meets, and what reading each
// with the given room must give: the bytes of a file that fits, a full
// buffer for one that does not, -1 for anything that is not a file.
std::vector<Row> MakeEntries(const fs::path& dir) {
  WriteFileBytes(dir / "small.txt", "small\r\n");
  WriteFileBytes(dir / "exact", "12345");
  WriteFileBytes(dir / "empty", "");
  WriteFileBytes(dir / "large.bin", std::string(20000, 'x'));
  fs::create_directory(dir / "folder");
  std::vector<Row> rows = {
      {"small.txt", 100, 7, "small\r\n"},
      {"exact", 5, 5, "12345"},  // full: the caller can't tell it ended
      {"empty", 10, 0},
      {"large.bin", 10, 10, std::string(10, 'x')},
      {"folder", 10, -1},
      {"missing", 10, -1},
  };
#ifndef _WIN32
  // A link is never followed, even to a readable file.
  fs::create_symlink("small.txt", dir / "link");
  rows.push_back({"link", 100, -1});
  fs::create_symlink("nowhere", dir / "dangling");
  rows.push_back({"dangling", 100, -1});
  // A pipe without a writer reads as empty (or fails), without waiting for
  // one: either way the caller reads it again alone.
  EXPECT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  rows.push_back({"pipe", 10, 0, "", true});
#endif
  return rows;
}

TEST(ContentBatch, ReadsEachFileOnceOrSaysItCouldNot) {
  TempDir temp;
  std::vector<Row> rows = MakeEntries(temp.path());
  Platform::DirectoryHandle folder;
  ASSERT_TRUE(folder.Open(temp.path().c_str()));
  Platform::ContentBatch batch;
  if (!batch.Available()) {
#ifdef _WIN32
    return;  // Windows reads each file alone
#else
    GTEST_SKIP() << "this kernel or sandbox offers no io_uring: files are read one by one";
#endif
  }
  // Twice, the second time in the other order, with the same object: what
  // one batch read never shows in the next.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first batch" : "second batch, reversed");
    std::vector<fs::path::string_type> nativeNames;
    for (const Row& row : rows) nativeNames.push_back(fs::path(row.name).native());
    std::vector<std::vector<char>> buffers;
    std::vector<Platform::ContentBatch::File> files;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      buffers.emplace_back(rows[i].capacity, '\0');
      Platform::ContentBatch::File file;
      file.folder = &folder;
      file.name = nativeNames[i].c_str();
      file.buffer = buffers.back().data();
      file.capacity = rows[i].capacity;
      files.push_back(file);
    }
    ASSERT_TRUE(batch.Run(files.data(), files.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      if (!(rows[i].orFailed && files[i].got == -1)) {
        EXPECT_EQ(files[i].got, rows[i].got);
      }
      if (files[i].got > 0) {
        EXPECT_EQ(std::string(buffers[i].data(), static_cast<std::size_t>(files[i].got)),
                  rows[i].content);
      }
    }
    std::reverse(rows.begin(), rows.end());
  }
}

TEST(ContentBatch, WhatCantBeRunIsLeftToTheCaller) {
  TempDir temp;
  WriteFileBytes(temp.path() / "file", "content");
  Platform::DirectoryHandle folder;
  ASSERT_TRUE(folder.Open(temp.path().c_str()));
  Platform::DirectoryHandle closed;
  Platform::ContentBatch batch;
  if (!batch.Available()) {
    Platform::ContentBatch::File file;
    EXPECT_FALSE(batch.Run(&file, 1));
    EXPECT_EQ(file.got, -1);
    return;
  }
  const fs::path::string_type name = fs::path("file").native();
  char buffer[16];
  // More files than a batch holds: none is read.
  std::vector<Platform::ContentBatch::File> many(Platform::ContentBatch::kMostFiles + 1);
  for (auto& file : many) file = {&folder, name.c_str(), buffer, sizeof buffer, 5};
  EXPECT_FALSE(batch.Run(many.data(), many.size()));
  for (const auto& file : many) EXPECT_EQ(file.got, -1);
  // A folder that is not open, none, or no room: that file alone is not
  // read.
  Platform::ContentBatch::File files[4] = {{&closed, name.c_str(), buffer, sizeof buffer, 5},
                                           {nullptr, name.c_str(), buffer, sizeof buffer, 5},
                                           {&folder, name.c_str(), buffer, 0, 5},
                                           {&folder, name.c_str(), buffer, sizeof buffer, 5}};
  ASSERT_TRUE(batch.Run(files, 4));
  EXPECT_EQ(files[0].got, -1);
  EXPECT_EQ(files[1].got, -1);
  EXPECT_EQ(files[2].got, -1);
  EXPECT_EQ(files[3].got, 7);
}

}  // namespace
