// Executable names, and which failures to replace or delete a file another
// process holds are only for a moment.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "MainLogic/Platform/Executable.h"
#include "MainLogic/Platform/TransientFileError.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

TEST(ExecutableFileName, CarriesTheSuffixCMakeGivesTheTarget) {
  EXPECT_STREQ(Platform::kExecutableSuffix, EXPECTED_EXECUTABLE_SUFFIX);
  EXPECT_EQ(Platform::ExecutableFileName("watchdog"),
            std::string("watchdog") + EXPECTED_EXECUTABLE_SUFFIX);
  EXPECT_EQ(Platform::ExecutableFileName("two words"),
            std::string("two words") + EXPECTED_EXECUTABLE_SUFFIX);
  // This very binary is named so.
  EXPECT_EQ(SelfPath().extension().u8string(), EXPECTED_EXECUTABLE_SUFFIX);
}

TEST(TransientFileError, Classification) {
  struct Row {
    int error;
    bool windows;  // the answer on Windows; POSIX answers false throughout
  };
#ifdef _WIN32
  const Row rows[] = {
      {ERROR_SHARING_VIOLATION, true}, {ERROR_LOCK_VIOLATION, true},
      {ERROR_ACCESS_DENIED, true},     {ERROR_FILE_NOT_FOUND, false},
      {ERROR_PATH_NOT_FOUND, false},   {ERROR_NOT_SAME_DEVICE, false},
      {ERROR_DISK_FULL, false},        {0, false},
  };
#else
  const Row rows[] = {{EBUSY, false},  {ETXTBSY, false}, {EACCES, false}, {EPERM, false},
                      {ENOENT, false}, {EXDEV, false},   {0, false}};
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(Platform::IsTransientFileError(row.error), row.windows);
  }
#ifdef _WIN32
  EXPECT_TRUE(Platform::OpenFileBlocksReplace());
#else
  EXPECT_FALSE(Platform::OpenFileBlocksReplace());
#endif
}

// Another process holds the destination open as the C runtime opens files.
// On Windows replacing and deleting it fail with an error the layer calls
// transient, and both work once the holder has let go; on POSIX the open
// file blocks nothing.
TEST(TransientFileError, AFileAnotherProcessHoldsOpen) {
  TempDir temp;
  const fs::path held = temp.path() / u8"Grüße held.dll";
  const fs::path staged = temp.path() / "staged.dll";
  const fs::path ready = temp.path() / "ready";
  WriteFileBytes(held, "old");
  WriteFileBytes(staged, "new");
  ChildProcess holder(SelfPath(), HelperArguments("open-file", {Utf8(held), Utf8(ready), "2000"}));
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(WaitForFile(ready));
#ifdef _WIN32
  ASSERT_FALSE(MoveFileExW(staged.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING));
  const DWORD renameError = GetLastError();
  EXPECT_TRUE(Platform::IsTransientFileError(static_cast<int>(renameError))) << renameError;
  ASSERT_FALSE(DeleteFileW(held.c_str()));
  const DWORD deleteError = GetLastError();
  EXPECT_TRUE(Platform::IsTransientFileError(static_cast<int>(deleteError))) << deleteError;
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_TRUE(MoveFileExW(staged.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
#else
  EXPECT_EQ(std::rename(staged.c_str(), held.c_str()), 0) << errno;
  EXPECT_EQ(holder.Wait(), 0);
#endif
  EXPECT_EQ(ReadFileBytes(held), "new");
}

}  // namespace
