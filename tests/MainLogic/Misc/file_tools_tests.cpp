/*
 * Checks that RemoveReadOnlyAttribute makes a path writable for its owner and changes neither the
 * other permission bits nor the content. Each row creates a file or directory, sets its bits,
 * calls the function and compares the result. A path that does not exist must give a
 * RemoveReadOnlyError that carries the system's own text.
 */
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/FileTools.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;

namespace {

using TestSupport::ReadFile;
using TestSupport::WriteFile;

std::uint32_t Attributes(const fs::path& path) { return Platform::GetAttributes(path.c_str()); }

TEST(RemoveReadOnlyAttributeTest, ClearsOnlyTheReadOnlyAttribute) {
  TestSupport::TempDir dir;
  struct Row {
    const char* name;
    bool directory;
    fs::perms before;
    fs::perms after;
  };
  // Only the owner's write bit is added: 0444 becomes 0644 and 0540 becomes 0740. The file with
  // 0620 is writable already and keeps its bits.
  const Row rows[] = {
      {"read-only file", false, fs::owner_read | fs::group_read | fs::others_read,
       fs::owner_read | fs::owner_write | fs::group_read | fs::others_read},
      {"read-only executable", false, fs::owner_read | fs::owner_exe | fs::group_read,
       fs::owner_read | fs::owner_write | fs::owner_exe | fs::group_read},
      {"writable file untouched", false, fs::owner_read | fs::owner_write | fs::group_write,
       fs::owner_read | fs::owner_write | fs::group_write},
      {"read-only directory", true, fs::owner_read | fs::owner_exe,
       fs::owner_read | fs::owner_write | fs::owner_exe},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir.path() / row.name;
    if (row.directory) {
      fs::create_directory(path);
    } else {
      WriteFile(path, "content");
    }
    // Comes after the content is written, because a read-only file could no longer be opened for
    // writing.
    fs::permissions(path, row.before);
    FileTools::RemoveReadOnlyAttribute(path);
    // The other permission bits stay as they were where files have them.
    if (Platform::kFilesHavePermissionBits) {
      EXPECT_EQ(fs::status(path).permissions(), row.after);
    }
    EXPECT_EQ(Attributes(path) & Platform::kAttributeReadOnly, 0u);
    if (!row.directory) {
      EXPECT_EQ(ReadFile(path), "content");
    }
  }
}

TEST(RemoveReadOnlyAttributeTest, MissingPathReportsTheSystemError) {
  TestSupport::TempDir dir;
  const fs::path missing = dir.path() / "missing.txt";
  try {
    FileTools::RemoveReadOnlyAttribute(missing);
    FAIL() << "no error";
  } catch (const FileTools::RemoveReadOnlyError& error) {
    const boost::system::error_code notFound(2, boost::system::system_category());
    EXPECT_EQ(std::string(error.what()),
              "GetFileAttributes error: " + LogSystem::ErrorCodeText(notFound));
    EXPECT_EQ(std::string(error.what()).rfind("GetFileAttributes error: {system#2: ", 0), 0u);
    // The throw place is attached by BOOST_THROW_EXCEPTION; a plain throw would leave this null.
    EXPECT_NE(boost::get_error_info<boost::throw_function>(error), nullptr);
  }
  // The failed call must not create the path it was asked about.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
