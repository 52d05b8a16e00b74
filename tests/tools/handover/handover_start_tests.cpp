// watchdog-handover start as launchers run it by habit, end to end with the
// real watchdog: a launcher that keeps the command's output and waits for
// its end, and a launcher that runs the command through a shell. In both
// the update is applied only once the launcher itself has ended, and the
// launcher comes back.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/Executable.h"
#include "MainLogic/Platform/ProcessInfo.h"
#include "support/CapturingRun.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

// Everything the watchdog has logged in the installation `install`.
std::string LogOf(const fs::path& install) {
  std::string all;
  if (!fs::exists(install / "logs")) return all;
  for (const auto& entry : fs::directory_iterator(install / "logs"))
    all += TestSupport::ReadTextFile(entry.path());
  return all;
}

// Helper modes of this binary when it plays the launcher, which lies in the
// installation with data/a.txt:
//   --as-launcher                 started again by the watchdog: writes the
//                                 outcome in its environment and what its
//                                 standard input is to restarted.txt
//   --as-capturing-launcher <program> <argument>...
//                                 runs <program> keeping its output and
//                                 waiting for its end (RunCapturingOutput),
//                                 writes what it got and whether a result
//                                 of the staged update existed at that end
//                                 to captured.txt, and exits with the
//                                 program's exit code
//   --as-shell-launcher <command> runs <command> through the shell, as
//                                 system() does, and goes on running until
//                                 the watchdog's log says it waits for this
//                                 process (or the update lands under it);
//                                 then writes data/a.txt as it finds it to
//                                 at-exit.txt and exits
int RunHelper(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  const fs::path here(FromQString(QCoreApplication::applicationDirPath()));
  const std::string role = argv[1];
  if (role == "--as-launcher") {
    // What its standard input is, where the system tells (Linux).
    boost::system::error_code error;
    const fs::path input = fs::read_symlink("/proc/self/fd/0", error);
    TestSupport::WriteFileAtomically(
        here / "restarted.txt",
        "outcome=" + qEnvironmentVariable(RunResult::kOutcomeVariable).toStdString() +
            "\nstdin=" + input.string() + "\n");
    return 0;
  }
  if (role == "--as-capturing-launcher" && arguments.size() >= 3) {
    std::vector<std::string> rest;
    for (const QString& argument : arguments.mid(3)) rest.push_back(FromQString(argument));
    const TestSupport::CapturedRun run =
        TestSupport::RunCapturingOutput(FromQString(arguments[2]), rest);
    const std::optional<RunResult::Result> result =
        RunResult::Read(RunResult::ResultFilePath(here / "update_tmp"));
    TestSupport::WriteFileAtomically(
        here / "captured.txt", "exit=" + std::to_string(run.exitCode) + "\nout=" + run.out +
                                   "\nerr=" + run.err + "\nresult-at-end-of-output=" +
                                   (result ? RunResult::OutcomeName(result->outcome) : "none") +
                                   "\n");
    return run.exitCode;
  }
  if (role == "--as-shell-launcher" && arguments.size() == 3) {
    const int ran = std::system(FromQString(arguments[2]).c_str());
    const std::string waitsForMe = " m: Waiting for the launcher process " +
                                   std::to_string(Platform::CurrentProcessId()) + " to end\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LogOf(here).find(waitsForMe) == std::string::npos &&
           ReadFile(here / "data" / "a.txt") == "old a" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    TestSupport::WriteFileAtomically(here / "at-exit.txt", ReadFile(here / "data" / "a.txt"));
    return ran == 0 ? 0 : 1;
  }
  return 99;
}

class HandoverStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install() / "watchdog");
    fs::copy_file(WATCHDOG_EXE, watchdog());
    fs::copy_file(WATCHDOG_HANDOVER_EXE, handover());
    fs::copy_file(TestSupport::SelfProgram(), launcher());
    WriteFile(install() / "data" / "a.txt", "old a");
    WriteFile(staging() / "data" / "a.txt", "new a");
    PatchSystem::FinalizePatchData record;
    record.targetDirName = record.finalizeTo = install().string();
    LauncherKit::StagePatchRecord(staging(), record);
  }

  fs::path install() const { return dir_.path() / "game"; }
  fs::path staging() const { return install() / "update_tmp"; }
  fs::path watchdog() const {
    return install() / "watchdog" / Platform::ExecutableFileName("watchdog");
  }
  fs::path handover() const {
    return install() / "watchdog" / Platform::ExecutableFileName("watchdog-handover");
  }
  fs::path launcher() const { return install() / Platform::ExecutableFileName("launcher"); }

  // The update applied and the launcher back, told so.
  void ExpectUpdatedAndRestarted() {
    ASSERT_TRUE(TestSupport::WaitForFile(install() / "restarted.txt", std::chrono::seconds(60)))
        << LogOf(install());
    // Not the pipe of the start that handed over: the null device.
    EXPECT_EQ(ReadFile(install() / "restarted.txt"),
              std::string("outcome=applied\nstdin=") +
                  (Platform::kWindowsProcessRules ? "" : "/dev/null") + "\n");
    EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
    const std::optional<RunResult::Result> result =
        RunResult::Read(RunResult::ResultFilePath(staging()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, RunResult::Outcome::Applied) << result->reason;
  }

  TestSupport::TempDir dir_;
};

// A launcher that keeps the command's output reads it to its end and only
// then waits for the command: the end comes while the watchdog still waits
// for the launcher (no result is written yet), so the launcher exits, and
// then the update is applied.
TEST_F(HandoverStartTest, ALauncherThatReadsTheOutputToItsEndIsNotHeldUp) {
  TestSupport::ChildOptions options;
  options.arguments = {"--as-capturing-launcher",
                       handover().string(),
                       "start",
                       staging().string(),
                       "--watchdog",
                       watchdog().string(),
                       "--exec",
                       launcher().string(),
                       "--",
                       "--as-launcher"};
  const TestSupport::ChildResult ran = TestSupport::RunChild(launcher(), options);
  ASSERT_EQ(ran.exitCode, 0) << ran.out << ran.err << LogOf(install());
  EXPECT_EQ(ReadFile(install() / "captured.txt"),
            "exit=0\nout=\nerr=\nresult-at-end-of-output=none\n");
  ExpectUpdatedAndRestarted();
}

// Run through a shell, the command's parent is the shell, which ends at
// once; the launcher goes on running until the watchdog waits for it, and
// finds the update not yet applied when it exits. It runs from an
// interpreter, as a launcher in Python does: no process runs --exec, so
// only the wait for the launcher's process keeps the update from landing
// under it.
TEST_F(HandoverStartTest, ThroughAShellTheLauncherThatRanTheShellIsWaitedFor) {
  if (Platform::kWindowsProcessRules)
    GTEST_SKIP() << "system() runs cmd.exe here; its rules are in the OS layer's table";
  const fs::path interpreter = install() / Platform::ExecutableFileName("interpreter");
  fs::copy_file(TestSupport::SelfProgram(), interpreter);
  const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  TestSupport::ChildOptions options;
  options.arguments = {"--as-shell-launcher", quoted(handover()) + " start " + quoted(staging()) +
                                                  " --watchdog " + quoted(watchdog()) + " --exec " +
                                                  quoted(launcher()) + " -- --as-launcher"};
  TestSupport::ChildProcess running(interpreter, options);
  ASSERT_TRUE(running.Started());
  const std::string pid = std::to_string(running.Pid());
  const TestSupport::ChildResult ran = running.Finish(90000);
  ASSERT_EQ(ran.exitCode, 0) << ran.out << ran.err << LogOf(install());
  EXPECT_EQ(ReadFile(install() / "at-exit.txt"), "old a") << "applied under the running launcher";
  ExpectUpdatedAndRestarted();
  const std::string log = LogOf(install());
  const std::size_t ended = log.find(" m: The launcher process " + pid + " has ended\n");
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_GT(log.find(" m: FINALIZE IS DONE!\n"), ended) << log;
}

// Started again with "--as-<role>", this program plays that role instead of
// running its tests.
const TestSupport::HelperRolesOf kRoles([](int argc, char** argv) -> std::optional<int> {
  if (argc >= 2 && std::string(argv[1]).rfind("--as-", 0) == 0) return RunHelper(argc, argv);
  return std::nullopt;
});

}  // namespace
