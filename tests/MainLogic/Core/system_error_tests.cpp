/*
 * Checks how error numbers of the system and the runtime become error codes, texts, reasons and
 * exceptions. SystemErrorCode picks one number from a pair of values, and LastSystemError does so
 * for the calling thread. ErrorCodeText puts a code into words, ReasonCodeOfSystemError sorts it
 * into the few reasons a launcher can act on, and SystemFailure joins the text with the paths in
 * an IoError. The messages expected of SystemFailure are built with ErrorCodeText and
 * QuotedPathText, so they follow changes in those two.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/LastError.h"

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;

// Each pair holds the system's number, then the runtime's. {5, 13} gives 5 in the system category,
// and {0, 13} gives 13 in the generic one, so 0 counts as nothing recorded. With two zeros the
// code is 9920, which still reads as an error and not as success.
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
  // Earlier calls on this thread may have left a number behind, which would hide the case of
  // nothing recorded.
  Platform::ClearLastError();
  EXPECT_EQ(LastSystemError(), error_code(9920, generic_category()));
  // 2: ENOENT on POSIX, ERROR_FILE_NOT_FOUND on Windows.
  Platform::SetLastSystemError(2);
  EXPECT_EQ(LastSystemError(), error_code(2, system_category()));
  // Only the start is compared, because the message after the number differs between systems.
  EXPECT_EQ(LogSystem::ErrorCodeText(LastSystemError()).rfind("{system#2: ", 0), 0u);
}

// The value is written in hexadecimal, in capitals and without 0x: 0x20 shows as 20 and 255 as FF.
TEST(ErrorCodeText, BracesCategoryHexValueAndMessage) {
  const std::string text = LogSystem::ErrorCodeText(error_code(0x20, system_category()));
  EXPECT_EQ(text.rfind("{system#20: ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(LogSystem::ErrorCodeText(error_code(255, generic_category())).rfind("{generic#FF: ", 0),
            0u);
}

// A category of a library's own, whose default conditions are the generic
// ones for its first values and its own beyond.
class LibraryCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "library"; }
  std::string message(int value) const override { return "library error " + std::to_string(value); }
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    // Makes value 1 of this category equivalent to the generic "no space" condition, so code that
    // compares by condition recognises it without knowing the library.
    if (value == 1) return {ENOSPC, generic_category()};
    return {value, *this};
  }
};

TEST(ReasonCodeOfSystemError, SaysWhatALauncherCanActOn) {
  // An error_code keeps a pointer to its category, not a copy, so the category has to outlive the
  // codes made from it.
  static const LibraryCategory library;
  const struct {
    const char* name;
    error_code code;
    ReasonCode reason;
  } rows[] = {
      {"generic no space", error_code(ENOSPC, generic_category()), ReasonCode::NoSpace},
      {"generic read-only volume", error_code(EROFS, generic_category()),
       ReasonCode::PermissionDenied},
      {"generic not permitted", error_code(EPERM, generic_category()),
       ReasonCode::PermissionDenied},
      {"generic busy", error_code(EBUSY, generic_category()), ReasonCode::InUse},
      {"generic missing", error_code(ENOENT, generic_category()), ReasonCode::IoError},
      {"generic input/output", error_code(EIO, generic_category()), ReasonCode::IoError},
      {"no number left", error_code(9920, generic_category()), ReasonCode::IoError},
      {"a library's code with a generic condition", error_code(1, library), ReasonCode::NoSpace},
      {"a library's own code", error_code(2, library), ReasonCode::IoError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReasonCodeOfSystemError(row.code), row.reason);
  }
  // The system category follows this system's own table.
  for (const int value : {5, 13, 28, 32, 112}) {
    SCOPED_TRACE(value);
    // Compared with the platform's table and not with fixed kinds, since one number can mean
    // different errors: 32 is a broken pipe on Linux and a sharing violation on Windows.
    EXPECT_EQ(ErrorKindOf(error_code(value, system_category())),
              Platform::KindOfSystemError(value));
  }
}

TEST(SystemFailure, SaysWhatFailedWhereAndCarriesTheErrorAndThePaths) {
  const error_code denied(EACCES, generic_category());
  const boost::filesystem::path from = "staged/ä.txt";
  const boost::filesystem::path to = "install/ä.txt";
  const struct {
    const char* name;
    PatchSystem::IoError error;
    std::string message;
    bool twoPaths;
  } rows[] = {
      {"one path", SystemFailure("list", from, denied),
       "Can't list " + LogSystem::QuotedPathText(from) + ": " + LogSystem::ErrorCodeText(denied),
       false},
      {"two paths", SystemFailure("rename", from, to, denied),
       "Can't rename " + LogSystem::QuotedPathText(from) + " to " + LogSystem::QuotedPathText(to) +
           ": " + LogSystem::ErrorCodeText(denied),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.what(), row.message);
    // get_error_info returns null when the exception carries no such value, so the pointer is
    // checked before use.
    const error_code* code = boost::get_error_info<SystemErrorInfo>(row.error);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, denied);
    const std::string* path = boost::get_error_info<SubjectPathInfo>(row.error);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, from.string());
    const std::string* second = boost::get_error_info<SecondPathInfo>(row.error);
    // A second path that is not there is read as empty, which lets one comparison serve both rows.
    EXPECT_EQ(second != nullptr ? *second : std::string(), row.twoPaths ? to.string() : "");
  }
}

}  // namespace
