#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/Process/WaitForFinished.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/LastError.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;
using TestSupport::WriteFile;

namespace {

// The error that opening `file` for appending leaves, as the wait sees it:
// the system's own number, which differs between systems for the same case.
boost::system::error_code OpenForAppendError(const fs::path& file) {
  Platform::ClearLastError();
  const bool opened = Platform::OpenForAppend(file.c_str()) != nullptr;
  return opened ? boost::system::error_code() : LastSystemError();
}

fs::path g_self;
const char kHelperVariable[] = "WAIT_TESTS_HELPER";

// Helper modes of this binary, run from a copy so that the copy is the
// executable image being waited for. "hold" runs until its standard input is
// closed; "sleep=<ms>" runs for that long. Both say "ready" first.
int RunHelper(const std::string& mode) {
  std::cout << "ready" << std::endl;
  if (mode == "hold") {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  }
  if (mode.rfind("sleep=", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 6)));
    return 0;
  }
  return 99;
}

// Copies this binary to `image`, executable, and returns `image`.
const fs::path& CopySelfTo(const fs::path& image) {
  fs::copy_file(g_self, image);
  fs::permissions(image, fs::add_perms | fs::owner_exe);
  return image;
}

TestSupport::ChildOptions HelperOptions(const std::string& mode) {
  TestSupport::ChildOptions options;
  options.setEnv[kHelperVariable] = mode;
  // A "hold" helper runs until its input is closed.
  options.closeInput = false;
  return options;
}

// A copy of this binary running in a helper mode; ended when it goes out of
// scope.
class RunningImage {
 public:
  RunningImage(const fs::path& image, const std::string& mode)
      : child_(CopySelfTo(image), HelperOptions(mode)) {
    started_ = child_.Started() && child_.ReadLine() == "ready";
  }

  bool Started() const { return started_; }

  // Lets a "hold" helper end, and reaps it.
  bool Release() {
    child_.CloseInput();
    return Finished();
  }

  bool Finished() {
    const TestSupport::ChildResult result = child_.Finish(10000);
    return !result.timedOut && !result.crashed && result.exitCode == 0;
  }

 private:
  TestSupport::ChildProcess child_;
  bool started_ = false;
};

std::string ListText(const std::vector<fs::path>& files) {
  std::string text = "{ ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += " | ";
    text += "\"" + files[i].string() + "\"";
  }
  return text + " }";
}

// Each test gets a temporary directory, the Message lines of the wait and
// a sleeper that counts its calls and may act on them.
class WaitTest : public ::testing::Test {
 protected:
  // The Message lines logged so far.
  std::vector<std::string> MessageLines() const {
    return log_.Messages(LogSystem::LogLevel::Message);
  }

  // Waits with a sleeper that does not sleep; `onSleep` runs with the number
  // of the sleep (from 1) in place of the sleep.
  void Wait(
      const Process::WaitParams& params, const std::function<void(int)>& onSleep = [](int) {}) {
    Process::Detail::WaitForFinished(params, [this, onSleep](const pt::time_duration& duration) {
      EXPECT_EQ(duration, pt::milliseconds(500));
      ++sleeps_;
      onSleep(sleeps_);
    });
  }

  // The message of the FileWaitAccess that the wait throws, or "" when it
  // returns.
  std::string WaitFailure(
      const Process::WaitParams& params, const std::function<void(int)>& onSleep = [](int) {}) {
    try {
      Wait(params, onSleep);
    } catch (const Process::FileWaitAccess& error) {
      return error.what();
    }
    return "";
  }

  TestSupport::TempDir dir_;
  TestSupport::LogCapture log_;
  int sleeps_ = 0;
};

TEST_F(WaitTest, FreeFileReturnsAfterTheFirstPassWithoutSleeping) {
  const fs::path file = dir_.path() / "launcher.exe";
  WriteFile(file, "image");
  Wait(Process::WaitParams(file));
  EXPECT_EQ(sleeps_, 0);
  const std::string list = ListText({file});
  EXPECT_EQ(MessageLines(),
            (std::vector<std::string>{"Start waiting for processes to finish: " + list,
                                      "There is no processes " + list + " in memory"}));
  // The test opens for appending but never writes.
  EXPECT_EQ(fs::file_size(file), 5u);
}

TEST_F(WaitTest, EmptyListReturnsAtOnce) {
  const fs::path* none = nullptr;
  Wait(Process::WaitParams(none, none));
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(MessageLines(), (std::vector<std::string>{"Start waiting for processes to finish: {  }",
                                                      "There is no processes {  } in memory"}));
}

TEST_F(WaitTest, PathListQuotesEveryPath) {
  // The second name cannot be a file everywhere (Windows forbids '"' in
  // names): both are missing, which the lenient wait passes over.
  const std::vector<fs::path> files = {dir_.path() / "a.exe", dir_.path() / "say \"hi\" & go.exe"};
  Process::WaitParams params(files.data(), files.data() + files.size());
  params.ignoreMissing = true;
  Wait(params);
  const std::string expected = "{ \"" + files[0].string() + "\" | \"" +
                               (dir_.path() / "say").string() + " &\"hi&\" && go.exe\" }";
  ASSERT_EQ(MessageLines().size(), 2u);
  EXPECT_EQ(MessageLines()[0], "Start waiting for processes to finish: " + expected);
}

TEST_F(WaitTest, NothingIsLoggedBelowTheThreshold) {
  const fs::path file = dir_.path() / "launcher.exe";
  WriteFile(file, "image");
  LogSystem::g_logThreshold = LogSystem::LogLevel::Warning;
  Wait(Process::WaitParams(file));
  EXPECT_TRUE(MessageLines().empty());
}

TEST_F(WaitTest, RunningImageIsFreeInThePassAfterTheSleepThatEndedIt) {
  const fs::path image = dir_.path() / "launcher.exe";
  RunningImage helper(image, "hold");
  ASSERT_TRUE(helper.Started());
  bool released = false;
  Wait(Process::WaitParams(image), [&](int sleep) {
    if (sleep == 3) released = helper.Release();
  });
  EXPECT_TRUE(released);
  EXPECT_EQ(sleeps_, 3);
  ASSERT_EQ(MessageLines().size(), 2u);
  EXPECT_EQ(MessageLines()[1], "There is no processes " + ListText({image}) + " in memory");
}

TEST_F(WaitTest, ImageReleasedAfterAboutOnePointTwoSecondsWithRealSleeps) {
  const fs::path image = dir_.path() / "launcher.exe";
  RunningImage helper(image, "sleep=1200");
  ASSERT_TRUE(helper.Started());
  Process::WaitParams params(image);
  params.timeLimit = pt::seconds(60);
  Process::Detail::WaitForFinished(params, [this](const pt::time_duration& duration) {
    ++sleeps_;
    boost::this_thread::sleep(duration);
  });
  // Held for 1.2 s after it said "ready": the first two passes (at most one
  // second of sleep) always find it held; on an idle machine the pass after
  // the third sleep is the first to find it free.
  EXPECT_GE(sleeps_, 2);
  std::cout << "sleeps until free: " << sleeps_ << std::endl;
  EXPECT_TRUE(helper.Finished());
}

// The wait of the watchdog itself (no test sleeper): it waits on the
// process that runs the image and returns once that process has ended.
TEST_F(WaitTest, WatchdogWaitReturnsOnceTheRunningImageEnds) {
  const fs::path image = dir_.path() / "launcher.exe";
  RunningImage helper(image, "sleep=700");
  ASSERT_TRUE(helper.Started());
  Process::WaitParams params(image);
  params.timeLimit = pt::seconds(60);
  Process::WaitForFinished(params);
  Platform::ScopedFile stream = Platform::OpenForAppend(image.c_str());
  EXPECT_NE(stream.get(), nullptr) << "the wait returned while the image was still held";
  EXPECT_TRUE(helper.Finished());
  const std::string list = ListText({image});
  EXPECT_EQ(MessageLines(),
            (std::vector<std::string>{"Start waiting for processes to finish: " + list,
                                      "There is no processes " + list + " in memory"}));
}

TEST_F(WaitTest, TimeLimitIsCountedInHalfSecondSleeps) {
  // A running image stays held while the sleeper only counts.
  const fs::path held = dir_.path() / "launcher.exe";
  RunningImage helper(held, "hold");
  ASSERT_TRUE(helper.Started());
  const std::string inUse = LogSystem::ErrorCodeText(OpenForAppendError(held));
  struct Row {
    const char* name;
    pt::time_duration limit;
    int sleeps;
    const char* limitText;
  };
  const Row rows[] = {
      {"zero", pt::seconds(0), 0, "00:00:00"},
      {"one second", pt::seconds(1), 2, "00:00:01"},
      {"between sleeps", pt::milliseconds(1200), 3, "00:00:01.200000"},
      {"the run sequence's limit", pt::seconds(30), 60, "00:00:30"},
      {"not a duration", pt::time_duration(pt::not_a_date_time), 0, "not-a-date-time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sleeps_ = 0;
    log_.Clear();
    Process::WaitParams params(held);
    params.timeLimit = row.limit;
    EXPECT_EQ(WaitFailure(params), "Process \"" + held.string() +
                                       "\" is still in memory more than " + row.limitText +
                                       " seconds: " + inUse);
    EXPECT_EQ(sleeps_, row.sleeps);
    // No line is written on a failure path.
    EXPECT_EQ(MessageLines().size(), 1u);
  }
  EXPECT_TRUE(helper.Release());
}

TEST_F(WaitTest, RefusalsOtherThanInUseEndTheWaitForThatFileAtOnce) {
  // Waiting cannot change these: the wait goes on without the file, says
  // why, and leaves the real error to the steps that use the file.
  const fs::path folder = dir_.path() / "folder";
  fs::create_directory(folder);
  const fs::path immutable = dir_.path() / "immutable.exe";
  WriteFile(immutable, "image");
  const bool canChattr =
      std::system(("chattr +i '" + immutable.string() + "' 2>/dev/null").c_str()) == 0;
  struct Row {
    const char* name;
    fs::path file;
    int error;
  };
  std::vector<Row> rows = {{"a directory", folder, EISDIR}};
  if (canChattr) {
    rows.push_back({"an immutable file", immutable, EPERM});
  } else {
    std::cout << "chattr +i is not available here: the immutable file row is left out\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sleeps_ = 0;
    log_.Clear();
    Process::WaitParams params(row.file);
    params.timeLimit = pt::seconds(30);
    EXPECT_EQ(WaitFailure(params), "");
    EXPECT_EQ(sleeps_, 0);
    EXPECT_EQ(MessageLines().size(), 2u);
    const std::vector<std::string> warnings = log_.Messages(LogSystem::LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    // The system's own error for this open (POSIX: the row's; Windows says
    // "access denied" for a folder).
    const boost::system::error_code error = OpenForAppendError(row.file);
    if (Platform::kFilesHavePermissionBits) {
      EXPECT_EQ(error.value(), row.error);
    }
    EXPECT_EQ(warnings[0], "Not waiting for \"" + row.file.string() +
                               "\": it can't be opened for appending and it is not in use: " +
                               LogSystem::ErrorCodeText(error));
  }
  if (canChattr) {
    EXPECT_EQ(std::system(("chattr -i '" + immutable.string() + "'").c_str()), 0);
  }
}

TEST_F(WaitTest, ZeroLimitFailsAtTheFirstHeldImage) {
  const fs::path image = dir_.path() / "launcher.exe";
  RunningImage helper(image, "hold");
  ASSERT_TRUE(helper.Started());
  Process::WaitParams params(image);
  params.timeLimit = pt::seconds(0);
  const std::string message = WaitFailure(params);
  EXPECT_EQ(
      message.rfind(
          "Process \"" + image.string() + "\" is still in memory more than 00:00:00 seconds: {", 0),
      0u)
      << message;
  EXPECT_EQ(sleeps_, 0);
  EXPECT_TRUE(helper.Release());
}

TEST_F(WaitTest, MissingFilesUnderEachPolicy) {
  const fs::path missing = dir_.path() / "gone.exe";
  const fs::path alsoMissing = dir_.path() / "no" / "such.exe";
  const std::vector<fs::path> files = {missing, alsoMissing};

  Process::WaitParams strict(files.data(), files.data() + files.size());
  EXPECT_EQ(WaitFailure(strict), "File \"" + missing.string() + "\" doesn't exist");
  EXPECT_EQ(MessageLines().size(), 1u);

  log_.Clear();
  Process::WaitParams lenient(files.data(), files.data() + files.size());
  lenient.ignoreMissing = true;
  EXPECT_EQ(WaitFailure(lenient), "");
  EXPECT_EQ(MessageLines().size(), 2u);
  EXPECT_EQ(sleeps_, 0);
  // Testing a file never creates it.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WaitTest, EveryPassStartsAgainAtTheFirstPath) {
  const fs::path first = dir_.path() / "free.exe";
  const fs::path second = dir_.path() / "held.exe";
  WriteFile(first, "free");
  RunningImage helper(second, "hold");
  ASSERT_TRUE(helper.Started());
  const std::vector<fs::path> files = {first, second};
  // The first file vanishes during the second sleep: the next pass tests it
  // again before the held second path, and finds it missing.
  const std::string message =
      WaitFailure(Process::WaitParams(files.data(), files.data() + files.size()), [&](int sleep) {
        if (sleep == 2) fs::remove(first);
      });
  EXPECT_EQ(message, "File \"" + first.string() + "\" doesn't exist");
  EXPECT_EQ(sleeps_, 2);
  EXPECT_TRUE(helper.Release());
}

TEST_F(WaitTest, MissingFileIsSkippedButAHeldOneIsWaitedFor) {
  const fs::path missing = dir_.path() / "gone.exe";
  const fs::path held = dir_.path() / "held.exe";
  RunningImage helper(held, "hold");
  ASSERT_TRUE(helper.Started());
  const std::vector<fs::path> files = {missing, held};
  Process::WaitParams params(files.data(), files.data() + files.size());
  params.ignoreMissing = true;
  Wait(params, [&](int sleep) {
    if (sleep == 4) {
      EXPECT_TRUE(helper.Release());
    }
  });
  EXPECT_EQ(sleeps_, 4);
  EXPECT_EQ(MessageLines().size(), 2u);
}

TEST_F(WaitTest, StatusErrorsOtherThanMissingPropagate) {
  // A link to itself is the one status error a test can make on demand.
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  const fs::path loop = dir_.path() / "loop.exe";
  fs::create_symlink(loop, loop);
  for (bool ignoreMissing : {false, true}) {
    SCOPED_TRACE(ignoreMissing ? "NotExistsIgnore" : "NotExistsExcp");
    log_.Clear();
    Process::WaitParams params(loop);
    params.ignoreMissing = ignoreMissing;
    EXPECT_THROW(Wait(params), fs::filesystem_error);
    EXPECT_EQ(MessageLines().size(), 1u);
  }
}

TEST_F(WaitTest, ProductionEntryReturnsForAFreeFile) {
  const fs::path file = dir_.path() / "launcher.exe";
  WriteFile(file, "image");
  Process::WaitParams params(file);
  params.timeLimit = pt::seconds(30);
  Process::WaitForFinished(params);
  EXPECT_EQ(MessageLines().size(), 2u);
}

// Held by a process that outlives the limit: the watchdog's wait, woken by
// no end, sleeps its half seconds up to the limit and fails with the same
// message as ever.
TEST_F(WaitTest, ProductionEntryWaitsToTheLimitWhileTheImageRuns) {
  const fs::path held = dir_.path() / "launcher.exe";
  RunningImage helper(held, "hold");
  ASSERT_TRUE(helper.Started());
  Process::WaitParams params(held);
  params.timeLimit = pt::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  try {
    Process::WaitForFinished(params);
  } catch (const Process::FileWaitAccess& error) {
    failure = error.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure.rfind("Process \"" + held.string() +
                              "\" is still in memory more than "
                              "00:00:01 seconds: {system#",
                          0),
            0u)
      << failure;
  // Two half-second sleeps at least: a watch that sees no end does not spin.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(MessageLines().size(), 1u);
}

TEST(WaitParamsTest, OnePathWaitsForEverAndInsistsOnTheFile) {
  const fs::path file("launcher.exe");
  const Process::WaitParams params(file);
  ASSERT_EQ(params.files.size(), 1);
  EXPECT_EQ(&params.files.front(), &file);
  EXPECT_TRUE(params.timeLimit.is_pos_infinity());
  EXPECT_FALSE(params.ignoreMissing);
}

TEST(ExcptRptTest, TimeOutMessageCarriesTheLimitAndTheError) {
  const fs::path file("C:/Games/launcher.exe");
  struct Row {
    const char* name;
    boost::system::error_code error;
  };
  const Row rows[] = {
      {"nothing recorded", boost::system::error_code(9920, boost::system::generic_category())},
      {"sharing violation", boost::system::error_code(32, boost::system::system_category())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string message;
    // The report names the error it is given, not the thread's last one.
    Platform::SetLastSystemError(5);
    EXPECT_THROW(
        {
          try {
            Process::ExcptRpt<Process::NotExistsExcp>::Fail(file, pt::seconds(30), row.error);
          } catch (const Process::FileWaitAccess& error) {
            message = error.what();
            throw;
          }
        },
        Process::FileWaitAccess);
    EXPECT_EQ(message,
              "Process \"C:/Games/launcher.exe\" is still in memory more than 00:00:30 seconds: " +
                  LogSystem::ErrorCodeText(row.error));
  }
}

TEST(ExcptRptTest, EachPolicyRecordsItsOwnThrowFunction) {
  const fs::path file("launcher.exe");
  std::string excp;
  std::string ignore;
  try {
    Process::ExcptRpt<Process::NotExistsExcp>::Fail(file, pt::seconds(30), {});
  } catch (const Process::FileWaitAccess& error) {
    excp = *boost::get_error_info<boost::throw_function>(error);
  }
  try {
    Process::ExcptRpt<Process::NotExistsIgnore>::Fail(file, pt::seconds(30), {});
  } catch (const Process::FileWaitAccess& error) {
    ignore = *boost::get_error_info<boost::throw_function>(error);
  }
  EXPECT_NE(excp.find("NotExistsExcp"), std::string::npos) << excp;
  EXPECT_NE(ignore.find("NotExistsIgnore"), std::string::npos) << ignore;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(kHelperVariable)) return RunHelper(mode);
  g_self = fs::system_complete(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
