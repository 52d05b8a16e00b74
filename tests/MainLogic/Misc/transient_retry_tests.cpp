// TransientRetry: the back-off, the retry loop with injected failures and
// pauses, and the real rename and removal over a real fault. On POSIX no
// system error is transient (an open file blocks nothing), so the loop is
// driven here with an injected classification; the test with a process
// that holds a file open is in the watchdog's end-to-end tests.
#include "MainLogic/Misc/TransientRetry.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/TransientFileError.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/SystemFailureChecks.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"

namespace {

namespace fs = boost::filesystem;
using TransientRetry::Milliseconds;

// Codes are built in the system category because two error codes are equal only when value and
// category both match.
boost::system::error_code SystemError(int value) {
  return boost::system::error_code(value, boost::system::system_category());
}

// A row gives the failures so far and the time already waited. Failure n asks for 50 * 2^(n-1) ms,
// capped at 1000 and then at what is left of 10000: failure 6 asks for 1600 and gets 1000, failure
// 14 after 9550 ms gets 450.
TEST(TransientRetryDelay, DoublesUpToTheCapAndStopsAtTheBudget) {
  const TransientRetry::Policy policy;  // 50 ms doubling to 1 s, 10 s in all
  struct Row {
    int failures;
    int waited;
    int expected;  // -1: no further attempt
  };
  // Counts of 40 and 1000000 check that the doubling does not overflow on the way to the cap. With
  // the budget used up or overrun, or a count below 1, there is no delay.
  const Row rows[] = {
      {1, 0, 50},         {2, 50, 100},    {3, 150, 200},   {4, 350, 400},
      {5, 750, 800},      {6, 1550, 1000}, {7, 2550, 1000}, {40, 0, 1000},
      {1000000, 0, 1000}, {14, 9550, 450},  // the last pause is shortened to the budget
      {15, 10000, -1},    {3, 12000, -1},  {0, 0, -1},      {-5, 0, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("failures " + std::to_string(row.failures) + ", waited " +
                 std::to_string(row.waited));
    const auto delay = TransientRetry::NextDelay(policy, row.failures, Milliseconds(row.waited));
    if (row.expected < 0) {
      EXPECT_FALSE(delay.has_value());
    } else {
      ASSERT_TRUE(delay.has_value());
      EXPECT_EQ(delay->count(), row.expected);
    }
  }
}

TEST(TransientRetryDelay, AllPausesTogetherTakeTheWholeBudgetAndNoMore) {
  struct Row {
    TransientRetry::Policy policy;
    int attempts;
  };
  // Attempts are pauses plus one. The first row pauses 50, 100, 200, 400 and 800, then eight times
  // 1000 and last 450, which is 14 pauses. In the third the first delay is larger than the cap, so
  // it pauses 100, 100 and 50. A budget of zero leaves the single first attempt.
  const Row rows[] = {
      {{Milliseconds(50), Milliseconds(1000), Milliseconds(10000)}, 15},
      {{Milliseconds(1), Milliseconds(1), Milliseconds(5)}, 6},
      {{Milliseconds(300), Milliseconds(100), Milliseconds(250)}, 4},
      {{Milliseconds(10), Milliseconds(1000), Milliseconds(0)}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("budget " + std::to_string(row.policy.budget.count()));
    Milliseconds waited{0};
    int attempts = 1;
    // The loop has no bound of its own. It ends because `waited` grows until NextDelay returns
    // nothing, so pauses that stayed at zero would keep it running.
    for (int failures = 1;; ++failures) {
      const auto delay = TransientRetry::NextDelay(row.policy, failures, waited);
      if (!delay) break;
      EXPECT_GT(delay->count(), 0);
      EXPECT_LE(*delay, std::max(row.policy.maxDelay, Milliseconds(1)));
      waited += *delay;
      ++attempts;
    }
    // Equal, not merely below: the last pause is shortened to hit the budget exactly instead of
    // giving up early.
    EXPECT_EQ(waited, row.policy.budget);
    EXPECT_EQ(attempts, row.attempts);
  }
}

TEST(TransientRetryClassification, OnlyWhatThePlatformCallsTransient) {
  // A generic-category code never is, whatever its number.
  EXPECT_FALSE(TransientRetry::IsTransient(boost::system::error_code()));
  EXPECT_FALSE(TransientRetry::IsTransient(
      boost::system::error_code(EBUSY, boost::system::generic_category())));
  // The same number means different errors on Windows and POSIX, so the expected answer comes from
  // the platform's own classification rather than from a table.
  for (int value : {1, 2, 5, 13, 16, 26, 32, 33}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(TransientRetry::IsTransient(SystemError(value)),
              Platform::IsTransientFileError(value));
  }
}

// An operation that fails with `error` a number of times, then succeeds.
struct FlakyOperation {
  int failuresLeft;
  boost::system::error_code error;
  int calls = 0;
  // `e` is left alone on success, so a retried call ends in success only if the code handed in is
  // already clear.
  void operator()(boost::system::error_code& e) {
    ++calls;
    if (failuresLeft > 0) {
      --failuresLeft;
      e = error;
    }
  }
};

TEST(TransientRetryRun, TriesAgainWhileTransientAndWarnsOncePerFile) {
  struct Row {
    const char* name;
    int failures;
    bool transient;
    int expectedCalls;
    bool expectedSuccess;
    std::vector<int> expectedPauses;
  };
  // The last row is the default policy run dry: 14 pauses adding up to 10000 ms between 15 calls.
  // Where the error is not transient, the first failure is returned without a pause.
  const Row rows[] = {
      {"succeeds at once", 0, true, 1, true, {}},
      {"transient twice", 2, true, 3, true, {50, 100}},
      {"not transient fails at once", 3, false, 1, false, {}},
      {"transient for longer than the budget",
       1000,
       true,
       15,
       false,
       {50, 100, 200, 400, 800, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 450}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    FlakyOperation operation{row.failures, SystemError(EACCES)};
    std::vector<int> pauses;
    TransientRetry::Options options;
    // The answer comes from the row and ignores the code, so the loop can be driven on a platform
    // that does not call EACCES transient.
    options.isTransient = [&](const boost::system::error_code&) { return row.transient; };
    // Pauses are recorded instead of slept, which lets the row with a 10 s budget finish at once.
    options.sleep = [&](Milliseconds pause) { pauses.push_back(static_cast<int>(pause.count())); };
    // The lambda refers to `operation` rather than handing over a copy, so that the calls counted
    // inside Run are visible below.
    const boost::system::error_code result = TransientRetry::Run(
        fs::path("dir") / "held.dll", [&](boost::system::error_code& e) { operation(e); }, options);
    EXPECT_EQ(operation.calls, row.expectedCalls);
    EXPECT_EQ(!result, row.expectedSuccess);
    if (!row.expectedSuccess) {
      EXPECT_EQ(result, SystemError(EACCES));
    }
    EXPECT_EQ(pauses, row.expectedPauses);
    const auto warnings = log.Messages(LogSystem::LogLevel::Warning);
    // The Warning belongs to waiting: without a pause there is none, and after 14 pauses there is
    // still one. It quotes the whole budget, not what is left of it.
    if (row.expectedPauses.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "\"" + (fs::path("dir") / "held.dll").string() +
                                 "\" is held by another process (" +
                                 LogSystem::ErrorCodeText(SystemError(EACCES)) +
                                 "); trying again for up to 10000 ms");
    }
  }
}

// A real fault: a directory made immutable refuses every rename into it and
// every removal from it (EPERM) until the pause in between lifts it. EPERM is
// declared transient for the test; the real classification says no on POSIX.
class ImmutableFault {
 public:
  // The command doubles as the probe: a non-zero exit, for lack of rights, of the tool or of file
  // system support, leaves the object unavailable and the test is skipped. The quotes keep a path
  // with blanks in one argument.
  explicit ImmutableFault(const fs::path& dir) : dir_(dir) {
    available_ = std::system(("chattr +i '" + dir_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  // A directory left immutable could not be deleted, so the fault must go before its TempDir does.
  // Declare it after the TempDir: locals are destroyed in reverse order.
  ~ImmutableFault() { Lift(); }
  bool Available() const { return available_; }
  // Clearing the flag makes a second call do nothing, which the destructor relies on after a pause
  // has lifted the fault. Available() is false from then on, so ask it before running the
  // operation.
  void Lift() {
    if (available_ && std::system(("chattr -i '" + dir_.string() + "'").c_str()) != 0)
      ADD_FAILURE() << "cannot lift the fault on " << dir_;
    available_ = false;
  }

 private:
  fs::path dir_;
  bool available_ = false;
};

// The returned sleep keeps references to `fault` and `pauses`, so both must outlive the options.
// The lift happens inside the pause numbered `pausesBeforeLift`, so the attempt right after it is
// the first that can succeed; -1 matches no count and the fault stays.
TransientRetry::Options LiftAfterPauses(ImmutableFault& fault, int pausesBeforeLift,
                                        std::vector<int>& pauses) {
  TransientRetry::Options options;
  options.isTransient = [](const boost::system::error_code& e) { return e == SystemError(EPERM); };
  options.sleep = [&fault, &pauses, pausesBeforeLift](Milliseconds pause) {
    pauses.push_back(static_cast<int>(pause.count()));
    if (static_cast<int>(pauses.size()) == pausesBeforeLift) fault.Lift();
  };
  return options;
}

TEST(TransientRetryFileOperations, RenameOverAFileSucceedsOnceTheFaultIsGone) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "Grüße Spiel";
  TestSupport::WriteFile(install / "game.dll", "old");
  TestSupport::WriteFile(dir.path() / "staged.dll", "new");
  // The fault comes after the files are written, since nothing can be created in an immutable
  // directory.
  ImmutableFault fault(install);
  if (!fault.Available()) GTEST_SKIP() << "chattr +i is not available here";
  std::vector<int> pauses;
  TestSupport::LogCapture log;
  TransientRetry::Rename(dir.path() / "staged.dll", install / "game.dll",
                         LiftAfterPauses(fault, 3, pauses));
  // Attempts 1 to 3 fail, the third pause lifts the fault and attempt 4 succeeds.
  EXPECT_EQ(pauses, (std::vector<int>{50, 100, 200}));
  EXPECT_EQ(TestSupport::ReadFile(install / "game.dll"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "staged.dll"));
  ASSERT_EQ(log.Messages(LogSystem::LogLevel::Warning).size(), 1u);
  EXPECT_NE(log.Messages(LogSystem::LogLevel::Warning)[0].find("game.dll"), std::string::npos);
}

// A file set aside is the one a scanner holds: the Warning names it, not
// the name it is set aside under.
TEST(TransientRetryFileOperations, AFileMovedAsideIsTheOneTheWarningNames) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "Grüße Spiel";
  TestSupport::WriteFile(install / "game.dll", "old");
  fs::create_directories(dir.path() / "aside");
  ImmutableFault fault(install);
  if (!fault.Available()) GTEST_SKIP() << "chattr +i is not available here";
  std::vector<int> pauses;
  TestSupport::LogCapture log;
  TransientRetry::MoveAside(install / "game.dll", dir.path() / "aside" / "game.dll",
                            LiftAfterPauses(fault, 1, pauses));
  EXPECT_EQ(pauses, (std::vector<int>{50}));
  EXPECT_EQ(TestSupport::ReadFile(dir.path() / "aside" / "game.dll"), "old");
  EXPECT_FALSE(fs::exists(install / "game.dll"));
  const auto warnings = log.Messages(LogSystem::LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 looks at the start alone, so a result of 0 means the message begins with
  // this text.
  EXPECT_EQ(
      warnings[0].rfind(
          LogSystem::QuotedPathText(install / "game.dll") + " is held by another process (", 0),
      0u)
      << warnings[0];
}

TEST(TransientRetryFileOperations, RemoveAllSucceedsOnceTheFaultIsGone) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "Grüße Spiel";
  TestSupport::WriteFile(install / "old folder" / "a.txt", "a");
  ImmutableFault fault(install);
  if (!fault.Available()) GTEST_SKIP() << "chattr +i is not available here";
  std::vector<int> pauses;
  // The flag is on `install` and not on what is below it: `a.txt` may be deleted at once, while
  // taking `old folder` itself out of `install` is refused until the pause.
  TransientRetry::RemoveAll(install / "old folder", LiftAfterPauses(fault, 1, pauses));
  EXPECT_EQ(pauses, (std::vector<int>{50}));
  EXPECT_FALSE(fs::exists(install / "old folder"));
}

TEST(TransientRetryFileOperations, AFaultThatStaysFailsAsThePlainOperationDoes) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "install";
  TestSupport::WriteFile(install / "game.dll", "old");
  TestSupport::WriteFile(dir.path() / "staged.dll", "new");
  ImmutableFault fault(install);
  if (!fault.Available()) GTEST_SKIP() << "chattr +i is not available here";
  std::vector<int> pauses;
  TransientRetry::Options options = LiftAfterPauses(fault, -1, pauses);
  options.policy.budget = Milliseconds(300);
  try {
    TransientRetry::Rename(dir.path() / "staged.dll", install / "game.dll", options);
    FAIL() << "no error";
  } catch (const PatchSystem::IoError& e) {
    // get_error_info returns null when the exception carries no such value, so the pointers are
    // asserted before they are read.
    const boost::system::error_code* code = boost::get_error_info<SystemErrorInfo>(e);
    ASSERT_NE(code, nullptr) << e.what();
    EXPECT_EQ(*code, SystemError(EPERM));
    const std::string* from = boost::get_error_info<SubjectPathInfo>(e);
    const std::string* to = boost::get_error_info<SecondPathInfo>(e);
    ASSERT_TRUE(from != nullptr && to != nullptr) << e.what();
    EXPECT_EQ(*from, (dir.path() / "staged.dll").string());
    EXPECT_EQ(*to, (install / "game.dll").string());
    EXPECT_EQ(std::string(e.what()).rfind("Can't rename \"", 0), 0u) << e.what();
  }
  // With a budget of 300 ms the third pause is cut from 200 to 150: 50 + 100 + 150 = 300.
  EXPECT_EQ(pauses, (std::vector<int>{50, 100, 150}));
  // With the real classification POSIX does not retry at all.
  pauses.clear();
  if (!Platform::OpenFileBlocksReplace()) {
    TestSupport::LogCapture log;
    // Without options the real classification applies. The throw without a Warning shows that the
    // loop did not wait.
    EXPECT_THROW(TransientRetry::Rename(dir.path() / "staged.dll", install / "game.dll"),
                 PatchSystem::IoError);
    EXPECT_TRUE(log.Messages(LogSystem::LogLevel::Warning).empty());
  }
  EXPECT_EQ(TestSupport::ReadFile(install / "game.dll"), "old");
}

// `relative`, written with "/", below `dir` as the operations spell it.
fs::path Below(const fs::path& dir, const char* relative) {
  // The paths are compared as text, and on Windows the preferred separator is a backslash, so a
  // table entry with "/" has to be converted first.
  return dir / fs::path(relative).make_preferred();
}

// A failure of the real operation is our IoError, raised once: the system's
// error gives the reason code a launcher reads, and the paths are the ones
// the result names (the first) and the message adds (the second).
TEST(TransientRetryFileOperations, AFailureIsOurErrorWithTheSystemsCodeAndThePaths) {
  struct Row {
    const char* name;
    // Makes the fault below `dir`; "" when it is made, else why it can't be.
    std::function<std::string(const fs::path& dir, std::unique_ptr<ImmutableFault>& fault)> fault;
    std::function<void(const fs::path& dir)> operation;
    ReasonCode code;
    const char* path;
    const char* secondPath;  // "" for an operation on one path
  };
  const auto renameInto = [](const char* folder) {
    return [folder](const fs::path& dir) {
      TransientRetry::Rename(dir / "staged.dll", dir / folder / "game.dll");
    };
  };
  // The two ways of refusing a write complement each other: permission bits do not stop a
  // superuser, while chattr +i needs such rights. Both end in PermissionDenied, whereas the
  // missing folder gives a plain IoError.
  const Row rows[] = {
      {"a rename into a missing folder", [](const fs::path&, auto&) { return std::string(); },
       renameInto("missing"), ReasonCode::IoError, "staged.dll", "missing/game.dll"},
      {"a rename into a folder this user may not write",
       [](const fs::path& dir, auto&) {
         if (!Platform::kFilesHavePermissionBits) return std::string("no permission bits here");
         if (TestSupport::IsSuperuser()) return std::string("a superuser writes it all the same");
         // Read and search rights stay, so `game.dll` can still be read for the last check.
         fs::permissions(dir / "install", fs::owner_read | fs::owner_exe);
         return std::string();
       },
       renameInto("install"), ReasonCode::PermissionDenied, "staged.dll", "install/game.dll"},
      {"a rename into an immutable folder",
       [](const fs::path& dir, std::unique_ptr<ImmutableFault>& fault) {
         fault = std::make_unique<ImmutableFault>(dir / "install");
         return fault->Available() ? std::string() : std::string("chattr +i is not available");
       },
       renameInto("install"), ReasonCode::PermissionDenied, "staged.dll", "install/game.dll"},
      {"a removal in an immutable folder",
       [](const fs::path& dir, std::unique_ptr<ImmutableFault>& fault) {
         fault = std::make_unique<ImmutableFault>(dir / "install");
         return fault->Available() ? std::string() : std::string("chattr +i is not available");
       },
       [](const fs::path& dir) { TransientRetry::RemoveAll(dir / "install" / "game.dll"); },
       ReasonCode::PermissionDenied, "install/game.dll", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir.path() / "staged.dll", "new");
    TestSupport::WriteFile(dir.path() / "install" / "game.dll", "old");
    // Declared after `dir`, so an immutable directory is made writable again before TempDir goes.
    std::unique_ptr<ImmutableFault> fault;
    const std::string unavailable = row.fault(dir.path(), fault);
    if (!unavailable.empty()) {
      // A row that can't run here is reported and passed over; GTEST_SKIP would return from the
      // test and drop the rows after it.
      std::cout << "[ LEFT OUT ] row \"" << row.name << "\": " << unavailable << "\n";
      continue;
    }
    try {
      row.operation(dir.path());
      ADD_FAILURE() << "nothing thrown";
    } catch (const PatchSystem::IoError& e) {
      TestSupport::ExpectSystemFailure(e, row.code, Below(dir.path(), row.path).string());
      const std::string* second = boost::get_error_info<SecondPathInfo>(e);
      EXPECT_EQ(second != nullptr ? *second : std::string(),
                *row.secondPath != 0 ? Below(dir.path(), row.secondPath).string() : std::string());
      // The message says what failed where, in our words.
      EXPECT_EQ(std::string(e.what()).rfind("Can't ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(LogSystem::QuotedPathText(Below(dir.path(), row.path))),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(TestSupport::ReadFile(dir.path() / "install" / "game.dll"), "old");
  }
}

}  // namespace
