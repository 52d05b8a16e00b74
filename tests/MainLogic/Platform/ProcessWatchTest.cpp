#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <utility>

#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Platform/ProcessWatch.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

// A copy of this binary running the "wait" helper: it says it is ready by a
// file and runs until told to stop by another.
class RunningCopy {
 public:
  RunningCopy(const fs::path& image, const fs::path& dir, const std::string& name)
      : ready_(dir / (name + ".ready")),
        stop_(dir / (name + ".stop")),
        child_(image, HelperArguments("wait", {Utf8(ready_), Utf8(stop_)})) {}

  bool Ready() { return child_.Started() && WaitForFile(ready_); }
  // Tells it to end and reaps it; true when it ended normally.
  bool Stop() {
    TouchFile(stop_);
    return child_.Wait() == 0;
  }
  void TellToStop() { TouchFile(stop_); }
  int Wait() { return child_.Wait(); }

 private:
  fs::path ready_;
  fs::path stop_;
  ChildProcess child_;
};

class ProcessWatchTest : public testing::Test {
 protected:
  fs::path CopyOfSelf(const std::string& name) {
    fs::path image = temp_.path() / name;
    image.replace_extension(SelfPath().extension());
    fs::copy_file(SelfPath(), image);
    return image;
  }

  TempDir temp_;
};

TEST_F(ProcessWatchTest, WakesWhenOneOfTheProcessesOfTheImageEnds) {
  const fs::path image = CopyOfSelf("launcher");
  RunningCopy first(image, temp_.path(), "first");
  RunningCopy second(image, temp_.path(), "second");
  ASSERT_TRUE(first.Ready());
  ASSERT_TRUE(second.Ready());

  const Platform::ProcessWatch watch = Platform::ProcessWatch::OfImage(image.c_str());
  ASSERT_FALSE(watch.Empty());
  EXPECT_FALSE(watch.WaitForAnyEnd(50)) << "woke while both still run";

  first.TellToStop();
  // Generous: the helper looks for its stop file in steps of its own.
  EXPECT_TRUE(watch.WaitForAnyEnd(60000));
  EXPECT_EQ(first.Wait(), 0);
  // An end stays seen: a second wait on the same watch returns at once.
  EXPECT_TRUE(watch.WaitForAnyEnd(0));

  // The process that is left is found again, and only it.
  const Platform::ProcessWatch rest = Platform::ProcessWatch::OfImage(image.c_str());
  ASSERT_FALSE(rest.Empty());
  EXPECT_FALSE(rest.WaitForAnyEnd(50));
  EXPECT_TRUE(second.Stop());
  EXPECT_TRUE(rest.WaitForAnyEnd(60000));

  EXPECT_TRUE(Platform::ProcessWatch::OfImage(image.c_str()).Empty());
}

TEST_F(ProcessWatchTest, FilesThatNoProcessRunsGiveAnEmptyWatchThatSleeps) {
  const fs::path notRunning = CopyOfSelf("idle");
  const fs::path text = temp_.path() / "notes.txt";
  WriteFileBytes(text, "not a program");
  struct Row {
    const char* name;
    fs::path path;
  };
  const Row rows[] = {{"an executable nobody runs", notRunning},
                      {"a plain file", text},
                      {"a missing file", temp_.path() / "missing.exe"},
                      {"a directory", temp_.path()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Platform::ProcessWatch watch = Platform::ProcessWatch::OfImage(row.path.c_str());
    EXPECT_TRUE(watch.Empty());
    EXPECT_FALSE(watch.WaitForAnyEnd(10));
  }
}

TEST_F(ProcessWatchTest, LeavesTheLastErrorAsItFoundIt) {
  const fs::path image = CopyOfSelf("launcher");
  RunningCopy copy(image, temp_.path(), "copy");
  ASSERT_TRUE(copy.Ready());
  // A failed open leaves an error that the caller still has to report.
  Platform::ClearLastError();
  std::FILE* none = std::fopen(Utf8(temp_.path() / "no" / "such").c_str(), "rb");
  ASSERT_EQ(none, nullptr);
  const Platform::LastErrorValues missing = Platform::ReadLastError();
  ASSERT_NE(missing.crt, 0);
  const Platform::ProcessWatch watch = Platform::ProcessWatch::OfImage(image.c_str());
  EXPECT_FALSE(watch.WaitForAnyEnd(10));
  const Platform::LastErrorValues after = Platform::ReadLastError();
  EXPECT_EQ(after.system, missing.system);
  EXPECT_EQ(after.crt, missing.crt);
  EXPECT_TRUE(copy.Stop());
}

TEST_F(ProcessWatchTest, MovingHandsTheProcessesOver) {
  const fs::path image = CopyOfSelf("launcher");
  RunningCopy copy(image, temp_.path(), "copy");
  ASSERT_TRUE(copy.Ready());
  Platform::ProcessWatch source = Platform::ProcessWatch::OfImage(image.c_str());
  ASSERT_FALSE(source.Empty());
  Platform::ProcessWatch moved(std::move(source));
  EXPECT_TRUE(source.Empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_FALSE(moved.Empty());
  Platform::ProcessWatch assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(assigned.Empty());
  EXPECT_TRUE(copy.Stop());
  EXPECT_TRUE(assigned.WaitForAnyEnd(60000));
}

TEST_F(ProcessWatchTest, WatchesOneProcessByItsNumber) {
  const fs::path report = temp_.path() / "ids";
  const fs::path stop = temp_.path() / "stop";
  ChildProcess child(SelfPath(), HelperArguments("ids", {Utf8(report), Utf8(stop)}));
  ASSERT_TRUE(child.Started());
  std::istringstream ids(WaitForReport(report));
  std::int64_t pid = 0;
  ids >> pid;
  ASSERT_GT(pid, 0);

  const Platform::ProcessWatch watch = Platform::ProcessWatch::OfProcess(pid);
  ASSERT_FALSE(watch.Empty());
  EXPECT_FALSE(watch.WaitForAnyEnd(50)) << "woke while it still runs";
  TouchFile(stop);
  EXPECT_TRUE(watch.WaitForAnyEnd(60000));
  EXPECT_EQ(child.Wait(), 0);
  // Ended and reaped: no process has the number any more.
  EXPECT_TRUE(Platform::ProcessWatch::OfProcess(pid).WaitForAnyEnd(0));
}

}  // namespace
