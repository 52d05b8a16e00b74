#include <string>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/LastError.h"

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;

TEST(SystemErrorCode, PrefersTheSystemsNumberThenTheRuntimesThen9920) {
  const struct {
    const char* name;
    Platform::LastErrorValues values;
    error_code expected;
  } rows[] = {
      {"both", {5, 13}, error_code(5, system_category())},
      {"the runtime's alone", {0, 13}, error_code(13, generic_category())},
      {"nothing recorded", {0, 0}, error_code(9920, generic_category())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SystemErrorCode(row.values), row.expected);
  }
}

TEST(LastSystemError, ReadsTheThreadsLastError) {
  Platform::ClearLastError();
  EXPECT_EQ(LastSystemError(), error_code(9920, generic_category()));
  // 2: ENOENT on POSIX, ERROR_FILE_NOT_FOUND on Windows.
  Platform::SetLastSystemError(2);
  EXPECT_EQ(LastSystemError(), error_code(2, system_category()));
  EXPECT_EQ(LogSystem::ErrorCodeText(LastSystemError()).rfind("{system#2: ", 0), 0u);
}

TEST(ErrorCodeText, BracesCategoryHexValueAndMessage) {
  const std::string text = LogSystem::ErrorCodeText(error_code(0x20, system_category()));
  EXPECT_EQ(text.rfind("{system#20: ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(LogSystem::ErrorCodeText(error_code(255, generic_category())).rfind("{generic#FF: ", 0),
            0u);
}

}  // namespace
