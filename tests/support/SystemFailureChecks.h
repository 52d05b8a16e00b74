// What a test of a failed system call checks of the error raised for it.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"

namespace TestSupport {

// Expects `error` to carry the system's error, of a kind whose reason code
// is `code`, and to name `path` first.
inline void ExpectSystemFailure(const PatchSystem::IoError& error, ReasonCode code,
                                const std::string& path) {
  const boost::system::error_code* system = boost::get_error_info<SystemErrorInfo>(error);
  ASSERT_NE(system, nullptr) << error.what();
  EXPECT_EQ(ReasonCodeName(ReasonCodeOfSystemError(*system)), std::string(ReasonCodeName(code)))
      << error.what();
  const std::string* subject = boost::get_error_info<SubjectPathInfo>(error);
  ASSERT_NE(subject, nullptr) << error.what();
  EXPECT_EQ(*subject, path);
}

}  // namespace TestSupport
