// The README's Python launcher, exactly as the README prints it, against a
// real installation: the real watchdog-handover and watchdog in its
// watchdog/ folder, and a small module of our own in place of the
// launcher's own code (the download, the error display, the game). Started
// by hand, the example must stage the update it downloaded, hand it over
// and exit; the watchdog must apply it and start the example again, which
// then finds nothing pending and runs the game.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <QProcess>
#include <QtGlobal>

#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Platform/Executable.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "tools/watchdog/RunResult.h"

namespace fs = boost::filesystem;

namespace {

// The lines between "```python launcher.py" and the next "```" of the
// README; empty when the README has no such block.
std::string ReadmeExample() {
  std::istringstream readme(TestSupport::ReadTextFile(README_FILE));
  std::string line;
  while (std::getline(readme, line) && line != "```python launcher.py") {
  }
  std::string example;
  while (std::getline(readme, line) && line != "```") example += line + "\n";
  return example;
}

// Stands for the launcher's own code. The update it "downloads" raises
// data/version.txt from 1 to 2; every game start is recorded in runs.txt
// (version, the outcome the watchdog left, the arguments, the working
// directory), replaced whole so that the test never reads half a line.
const char kLauncherModule[] = R"(import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def _version():
    with open(os.path.join(HERE, "data", "version.txt")) as f:
        return f.read().strip()


def _replace(name, text):
    with open(os.path.join(HERE, name + ".part"), "w") as f:
        f.write(text)
    os.replace(os.path.join(HERE, name + ".part"), os.path.join(HERE, name))


def _read(name):
    try:
        with open(os.path.join(HERE, name)) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def download_update(staging):
    if _version() != "1":
        return False
    os.makedirs(os.path.join(staging, "data"), exist_ok=True)
    with open(os.path.join(staging, "data", "version.txt"), "w") as f:
        f.write("2\n")
    return True


def show_error(text):
    _replace("errors.txt", _read("errors.txt") + text + "\n")


def run_game():
    line = "|".join([_version(), os.environ.get("WATCHDOG_OUTCOME", ""),
                     "".join("[" + a + "]" for a in sys.argv[1:]), os.getcwd()])
    _replace("runs.txt", _read("runs.txt") + line + "\n")
)";

// Waits until `done` holds, looking every 50 ms, for at most `limit`.
template <class Condition>
bool WaitUntil(Condition done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Logs(const fs::path& dir) {
  std::string text;
  if (!fs::exists(dir)) return text;
  for (fs::directory_iterator it(dir), end; it != end; ++it)
    text += TestSupport::ReadTextFile(it->path());
  return text;
}

TEST(ReadmeExample, ThePythonLauncherIsUpdatedAndComesBack) {
  const std::string python = PYTHON3_EXE;
  if (*README_EXAMPLE_SKIPPED != '\0') GTEST_SKIP() << README_EXAMPLE_SKIPPED;
  ASSERT_FALSE(python.empty()) << "python3 was not found when the build was configured "
                                  "(scripts/install-deps.sh installs it)";
  const std::string example = ReadmeExample();
  ASSERT_NE("", example) << "README.md has no \"```python launcher.py\" block";

  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "game";
  const fs::path cwd = dir.path() / "somewhere else";
  fs::create_directories(install / "watchdog");
  fs::create_directories(cwd);
  fs::create_directories(dir.path() / "tmp");
  for (const fs::path& program : {fs::path(WATCHDOG_EXE), fs::path(WATCHDOG_HANDOVER_EXE)})
    fs::copy_file(program, install / "watchdog" / program.filename());
  TestSupport::WriteFile(install / "launcher.py", example);
  fs::permissions(install / "launcher.py", fs::add_perms | fs::owner_exe | fs::group_exe);
  TestSupport::WriteFile(install / "my_launcher.py", kLauncherModule);
  TestSupport::WriteFile(install / "data" / "version.txt", "1\n");
  TestSupport::WriteFile(install / "data" / "old.pak", "obsolete\n");

  // The restarted launcher is the script itself: its "#!/usr/bin/env
  // python3" must find the same interpreter.
  TestSupport::ChildOptions options;
  options.arguments = {(install / "launcher.py").string(), "--profile", "Player One"};
  options.workDir = cwd;
  options.tempDir = dir.path() / "tmp";
  options.unsetEnv = {"WATCHDOG_OUTCOME", "WATCHDOG_RESULT_FILE"};
  options.setEnv = {{"PATH", fs::path(python).parent_path().string() + ":" +
                                 qEnvironmentVariable("PATH").toStdString()}};
  // The watchdog inherits what the launcher has: files, not pipes, so that
  // nothing here waits for it.
  const fs::path out = dir.path() / "launcher-output.txt";
  options.beforeStart = [&out](QProcess& process) {
    process.setStandardOutputFile(QString::fromStdString(out.string()));
    process.setStandardErrorFile(QString::fromStdString(out.string()), QIODevice::Append);
  };
  const TestSupport::ChildResult first = TestSupport::RunChild(python, options);
  ASSERT_TRUE(first.started);
  ASSERT_FALSE(first.timedOut) << TestSupport::ReadTextFile(out);
  EXPECT_EQ(0, first.exitCode) << TestSupport::ReadTextFile(out);

  // The watchdog's last line, once the launcher it started has run the game.
  const bool finished = WaitUntil(
      [&] {
        return fs::exists(install / "runs.txt") &&
               Logs(install / "logs").find("Exit watchdog") != std::string::npos;
      },
      std::chrono::seconds(90));
  const std::string context = "launcher output:\n" + TestSupport::ReadTextFile(out) +
                              "watchdog log:\n" + Logs(install / "logs");
  ASSERT_TRUE(finished) << context;

  // One game start: the first start handed over instead, the second came
  // from the watchdog, updated, in the same folder with the same arguments.
  EXPECT_EQ("2|applied|[--profile][Player One]|" + cwd.string() + "\n",
            TestSupport::ReadTextFile(install / "runs.txt"))
      << context;
  EXPECT_FALSE(fs::exists(install / "errors.txt"))
      << TestSupport::ReadTextFile(install / "errors.txt");
  EXPECT_EQ("2\n", TestSupport::ReadTextFile(install / "data" / "version.txt"));
  EXPECT_FALSE(fs::exists(install / "data" / "old.pak"));
  EXPECT_FALSE(fs::exists(install / "update_tmp"));
  PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry> versions;
  versions.InitFromFile(install / "versions.xml");
  const auto* client = versions.FindEntry("client");
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(2, client->version);
  const std::optional<RunResult::Result> result =
      RunResult::Read(install / "update_tmp.watchdog-result");
  ASSERT_TRUE(result);
  EXPECT_EQ(RunResult::Outcome::Applied, result->outcome);
}

}  // namespace
