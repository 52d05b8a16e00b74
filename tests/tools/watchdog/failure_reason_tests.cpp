// The reason a run's result gives for a failure: the messages of the error
// and its causes in plain words, without the file-system library's function
// names.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem/exception.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "tools/watchdog/FailureReason.h"

namespace fs = boost::filesystem;

namespace {

std::string ReasonOf(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return ReasonOfCurrentException();
  }
  return "(nothing thrown)";
}

TEST(FailureReason, FileSystemErrorsReadAsTheSystemsMessageAndThePathsNotNamedYet) {
  const fs::path from = "staged/a.txt";
  const fs::path to = "install/a.txt";
  const std::string ioError =
      boost::system::error_code(EIO, boost::system::generic_category()).message();
  const std::string quotedFrom = LogSystem::QuotedPathText(from);
  const std::string quotedTo = LogSystem::QuotedPathText(to);
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::string reason;
  };
  const auto renameFails = [&] {
    throw fs::filesystem_error("boost::filesystem::rename", from, to,
                               boost::system::error_code(EIO, boost::system::generic_category()));
  };
  const Row rows[] = {
      {"alone: the message and both paths", renameFails,
       ioError + ": " + quotedFrom + ", " + quotedTo},
      {"below a message that names the paths",
       [&] {
         try {
           renameFails();
         } catch (...) {
           THROW_WITH_NESTED(
               PatchSystem::IoError(LogSystem::MakeFormat("Can't move %s to %s") % from % to));
         }
       },
       "Can't move " + quotedFrom + " to " + quotedTo + ": " + ioError},
      {"a description of our own stays",
       [&] {
         throw fs::filesystem_error(
             "sync the file system", to,
             boost::system::error_code(EIO, boost::system::generic_category()));
       },
       fs::filesystem_error("sync the file system", to,
                            boost::system::error_code(EIO, boost::system::generic_category()))
           .what()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reason = ReasonOf(row.fail);
    EXPECT_EQ(reason, row.reason);
    EXPECT_EQ(reason.find("boost::"), std::string::npos) << reason;
  }
}

}  // namespace
