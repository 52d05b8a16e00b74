// The launcher's side of the hand-over, with a real process standing in for
// the watchdog.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Platform/Executable.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace {

fs::path g_self;

// Stands in for the watchdog: reads all of its standard input slowly, after
// its parent has gone on, and leaves what it read next to its executable.
int RunFakeWatchdog(char** argv) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::cin >> std::noskipws;
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  TestSupport::WriteFileAtomically(fs::path(argv[0]).parent_path() / "received.xml", input);
  return 0;
}

TEST(LauncherKit, HandsTheDocumentToADetachedWatchdog) {
  TestSupport::TempDir dir;
  const fs::path fake = dir.path() / "bin" / Platform::ExecutableFileName("fake-watchdog");
  fs::create_directories(fake.parent_path());
  fs::copy_file(g_self, fake);

  PatchSystem::WatchDogInfo info;
  info.sWatchDogDir = "/games/example/update_tmp";
  info.parentProcess.execPath = "/games/example/launcher";
  info.parentProcess.workDir = "/games/example";
  info.parentProcess.arguments = {"--profile", "Player <One> & \"Two\""};
  // A document larger than a pipe's buffer arrives whole as well.
  info.parentProcess.arguments.push_back(std::string(200000, 'x'));

  const auto start = std::chrono::steady_clock::now();
  LauncherKit::HandOverToWatchdog(fake, info);
  // The hand-over does not wait for the watchdog to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(
      TestSupport::WaitForFile(dir.path() / "bin" / "received.xml", std::chrono::seconds(20)));
  const std::string received = TestSupport::ReadFile(dir.path() / "bin" / "received.xml");
  EXPECT_EQ(received, LauncherKit::WatchDogInfoDocument(info));
  const PatchSystem::WatchDogInfo back = ReadWatchDogInfo(received);
  EXPECT_EQ(back.sWatchDogDir, info.sWatchDogDir);
  EXPECT_EQ(back.parentProcess.arguments, info.parentProcess.arguments);
}

TEST(LauncherKit, MissingWatchdogIsAnExecError) {
  TestSupport::TempDir dir;
  EXPECT_THROW(
      LauncherKit::HandOverToWatchdog(dir.path() / "no-watchdog", PatchSystem::WatchDogInfo()),
      Process::ExecError);
}

TEST(LauncherKit, StagedRecordReadsBack) {
  TestSupport::TempDir dir;
  PatchSystem::FinalizePatchData record;
  record.targetDirName = record.finalizeTo = "/games/example";
  record.forDelete = {"old.dll"};
  record.versions.entries.push_back({"client", 3});
  LauncherKit::StagePatchRecord(dir.path() / "update_tmp", record);
  const auto back = LoadObjectFromFile<PatchSystem::FinalizePatchData>(
      LauncherKit::PatchRecordPath(dir.path() / "update_tmp"));
  EXPECT_EQ(back.finalizeTo, "/games/example");
  EXPECT_EQ(back.forDelete, record.forDelete);
  ASSERT_EQ(back.versions.entries.size(), 1u);
  EXPECT_EQ(back.versions.entries.front().version, 3);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::system_complete(argv[0]);
  if (fs::path(argv[0]).stem() == "fake-watchdog") return RunFakeWatchdog(argv);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
