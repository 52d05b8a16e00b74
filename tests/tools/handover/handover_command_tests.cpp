// watchdog-handover: its command line, the record it stages and the document
// it hands a (stand-in) watchdog, read back with the watchdog's own readers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Platform/CommandLine.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/Executable.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/ProcessInfo.h"
#include "MainLogic/Verify/UpdateVerification.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SignedUpdate.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"
#include "tools/handover/HandoverCommand.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"
#include "tools/watchdog/WatchDogInfo.h"

namespace fs = boost::filesystem;

namespace {

// The full path of this program, set at the start of main. Tests copy this file under the names
// fake-watchdog and command-runner, and main picks the part to play from the name's stem. A copy
// must therefore keep one of those two stems, or it would run the whole test suite instead.
fs::path g_self;

// Stands in for the watchdog: keeps what it reads from standard input in
// "received" beside its executable, whole or not at all, and the process
// number the hand-over gave it in "received-pid".
int RunFakeWatchdog(const char* self) {
  std::cin >> std::noskipws;
  // Reads the raw bytes up to the end of the input, so this returns once the process that holds
  // the other end of the pipe has closed it.
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  // Written before "received", because the tests wait for "received" and then read this file at
  // once. In the other order they could find it missing. A variable that is not set is kept as
  // "(unset)", which the test with launcher pid 0 expects.
  TestSupport::WriteFileAtomically(
      fs::path(self).parent_path() / "received-pid",
      Platform::ReadEnvironmentVariable(RunResult::kLauncherPidVariable).value_or("(unset)"));
  TestSupport::WriteFileAtomically(fs::path(self).parent_path() / "received", input);
  return 0;
}

// Stands in for a launcher that runs the command in a process of its own:
// runs it with this program's arguments and ends with its exit status.
int RunCommandAsLauncher(int argc, char** argv) {
  std::vector<std::string> arguments;
  // 99 differs from the 0, 1 and 2 that these tests expect of the command, so a failure to read
  // the arguments can't pass for an answer of the command itself.
  if (!Platform::ProgramArguments(argc, argv, &arguments)) return 99;
  // The first entry is the program's own name. Handover::Run wants the verb first, as in the lists
  // given to RunCommand.
  arguments.erase(arguments.begin());
  return Handover::Run(arguments, std::cout, std::cerr);
}

// A file the system would run: its platform's name, executable.
void WriteProgram(const fs::path& file) {
  // A script with no commands: the tests need a file that counts as a program, not one that does
  // something.
  TestSupport::WriteFile(file, "#!/bin/sh\n");
  // Replaces the permissions as a whole (0744 on POSIX) rather than adding to them. A second call
  // therefore also restores a launcher whose execute permission a test has taken away.
  fs::permissions(file, fs::owner_all | fs::group_read | fs::others_read);
}

// What one call of the command gave. The two streams are kept apart, so that a test can require
// that an error left nothing on the output, or a success nothing on the error stream.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the command inside this process, not as a child. It therefore sees the current directory
// and the environment variables that a test has just set here, on which InDirectory and the
// refusal test rely.
Outcome RunCommand(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = Handover::Run(arguments, out, err);
  return {code, out.str(), err.str()};
}

// Takes the record's place from LauncherKit::PatchRecordPath, so the tests don't depend on where
// in the staging directory it is kept.
PatchSystem::FinalizePatchData ReadRecord(const fs::path& staging) {
  return LoadObjectFromFile<PatchSystem::FinalizePatchData>(LauncherKit::PatchRecordPath(staging));
}

// Runs `body` with the current directory set to `dir`.
template <class Body>
void InDirectory(const fs::path& dir, Body body) {
  // The current directory belongs to the whole process, so it is put back on both ways out;
  // otherwise later tests would start in a temporary directory that is gone. A failed ASSERT
  // inside `body` doesn't throw: it returns from the lambda, and the last line here restores the
  // directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  try {
    body();
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
}

TEST(HandoverCommand, HelpAndVersionAnswerAndDoNothingElse) {
  // Help is answered wherever it stands, also after a verb and after options that are complete.
  // The last row names a staging directory, "x", and a watchdog, "w", that were not created, and
  // still ends with 0: help comes before any look at the files.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"-h"},
                                             {"help"},
                                             {"stage", "--help"},
                                             {"start", "x", "--watchdog", "w", "--help"}}) {
    SCOPED_TRACE(arguments.front() + " ... " + arguments.back());
    const Outcome outcome = RunCommand(arguments);
    EXPECT_EQ(0, outcome.code);
    EXPECT_NE(std::string::npos, outcome.out.find("watchdog-handover stage <staging-dir>"));
    EXPECT_NE(std::string::npos, outcome.out.find("Exit status: 0 done"));
    EXPECT_EQ("", outcome.err);
  }
  const Outcome version = RunCommand({"--version"});
  EXPECT_EQ(0, version.code);
  // The whole output is compared, so the version must be one line with nothing before or after it.
  EXPECT_EQ(std::string("watchdog-handover ") + WATCHDOG_VERSION + "\n", version.out);
}

TEST(HandoverCommand, CommandLineMistakesAreUsageErrorsThatTouchNothing) {
  TestSupport::TempDir dir;
  const std::string staging = (dir.path() / "update_tmp").string();
  const std::string install = dir.path().string();
  // The staging directory exists, so that no row can fail merely because it is missing, which
  // would be a failure with exit code 1 and not a usage error.
  fs::create_directories(staging);
  // `message` is a part of the expected error text that tells this mistake from the others; the
  // common beginning and end are checked in the loop.
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
  };
  // Some rows sit on an edge. 2147483648 is one more than a 32-bit signed number holds, while the
  // next test stages 2147483647. The byte 0xFF occurs nowhere in UTF-8, and it is in argument 2
  // because the verb counts as 1. "--destination=" has an empty value, which counts as none.
  // "12:34" has the form of a process number with a start mark, which the option doesn't take.
  const Row rows[] = {
      {"nothing", {}, "say stage, start or status"},
      {"not UTF-8",
       {"stage", "update\xff", "--destination", install},
       "argument 2 is not valid UTF-8"},
      {"status without a directory", {"status"}, "needs the staging"},
      {"unknown verb", {"apply", staging}, "unknown command \"apply\""},
      {"stage without a directory", {"stage", "--destination", install}, "needs the staging"},
      {"stage without a destination", {"stage", staging}, "stage needs --destination"},
      {"two staging directories",
       {"stage", staging, staging, "--destination", install},
       "unexpected argument"},
      {"unknown option",
       {"stage", staging, "--destination", install, "--force"},
       "unknown option \"--force\" for stage"},
      {"option of the other verb",
       {"stage", staging, "--destination", install, "--exec", "x"},
       "unknown option \"--exec\" for stage"},
      {"value missing at the end",
       {"stage", staging, "--destination"},
       "option --destination needs a value"},
      {"empty value", {"stage", staging, "--destination="}, "option --destination needs a value"},
      {"launcher pid that is no number",
       {"start", staging, "--watchdog", "w", "--exec", "x", "--launcher-pid", "launcher"},
       "--launcher-pid \"launcher\" is not a process number"},
      {"negative launcher pid",
       {"start", staging, "--watchdog", "w", "--exec", "x", "--launcher-pid", "-5"},
       "--launcher-pid \"-5\" is not a process number"},
      {"launcher pid with a mark",
       {"start", staging, "--watchdog", "w", "--exec", "x", "--launcher-pid", "12:34"},
       "--launcher-pid \"12:34\" is not a process number"},
      {"destination twice",
       {"stage", staging, "--destination", install, "--destination", install},
       "given more than once"},
      {"component without a version",
       {"stage", staging, "--destination", install, "--component", "client"},
       "is not <name>=<version>"},
      {"component without a name",
       {"stage", staging, "--destination", install, "--component", "=3"},
       "is not <name>=<version>"},
      {"version not a number",
       {"stage", staging, "--destination", install, "--component", "client=2a"},
       "whole number"},
      {"version too large",
       {"stage", staging, "--destination", install, "--component", "client=2147483648"},
       "whole number"},
      {"component twice",
       {"stage", staging, "--destination", install, "--component", "a=1", "--component", "a=2"},
       "component \"a\" given more than once"},
      {"empty delete name",
       {"stage", staging, "--destination", install, "--delete="},
       "--delete needs a name"},
      {"stage with launcher arguments",
       {"stage", staging, "--destination", install, "--", "x"},
       "no arguments after --"},
      {"start without a watchdog",
       {"start", staging, "--exec", "/bin/true"},
       "start needs --watchdog"},
      {"start without a launcher",
       {"start", staging, "--watchdog", "/bin/true"},
       "start needs --exec"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = RunCommand(row.arguments);
    // 2 means that the command line itself is wrong; a correct command that can't be carried out
    // ends with 1 (see FailuresAreReportedWithExitCodeOne).
    EXPECT_EQ(2, outcome.code);
    EXPECT_EQ("", outcome.out);
    // rfind with position 0 can match at the very start alone, so this asks whether the text
    // begins with the program's name.
    EXPECT_EQ(0u, outcome.err.rfind("watchdog-handover: ", 0)) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(row.message)) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find("Try 'watchdog-handover --help'."));
    // Checked after every row, although all share one staging directory: a record written by
    // mistake is then reported at the first row that left it.
    EXPECT_FALSE(fs::exists(LauncherKit::PatchRecordPath(staging)));
  }
}

TEST(HandoverCommand, StageWritesTheRecordTheWatchdogReads) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "game";
  const fs::path staging = install / "update_tmp";
  fs::create_directories(staging);
  // Uses both spellings of an option, "--delete x" and "--delete=x". A name to delete may be
  // repeated, unlike a component, which is an error when given twice. The last component is split
  // at its last "=", so "name=with=equals=2147483647" gives the name "name=with=equals" and the
  // largest version allowed.
  const Outcome outcome = RunCommand({"stage", staging.string(), "--destination", install.string(),
                                      "--delete", "data/old.dat", "--delete=a & <b>", "--delete",
                                      "data/old.dat", "--component", "zeta=3", "--component",
                                      "alpha=-4", "--component", "name=with=equals=2147483647"});
  ASSERT_EQ(0, outcome.code) << outcome.err;
  EXPECT_EQ("", outcome.out);
  EXPECT_EQ("", outcome.err);

  const PatchSystem::FinalizePatchData record = ReadRecord(staging);
  EXPECT_EQ(install.string(), record.targetDirName);
  // Without --finalize-to, the record names the destination in both fields.
  EXPECT_EQ(install.string(), record.finalizeTo);
  // The repeated "data/old.dat" is there once, and the characters & < > come back unchanged from
  // the written file.
  EXPECT_EQ((std::set<std::string>{"a & <b>", "data/old.dat"}), record.forDelete);
  ASSERT_EQ(3u, record.versions.entries.size());
  // The versions keep the order of the command line: zeta stays before alpha, where a sorted
  // container would turn them round.
  auto entry = record.versions.entries.begin();
  EXPECT_EQ("zeta", entry->component);
  EXPECT_EQ(3, entry->version);
  ++entry;
  EXPECT_EQ("alpha", entry->component);
  EXPECT_EQ(-4, entry->version);
  ++entry;
  EXPECT_EQ("name=with=equals", entry->component);
  EXPECT_EQ(2147483647, entry->version);
}

TEST(HandoverCommand, StageTakesRelativePathsAgainstTheCurrentDirectory) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "game";
  fs::create_directories(install / "update_tmp");
  // Another staged update of the same installation.
  PatchSystem::FinalizePatchData other;
  // The other record names the same installation, `install`, in both fields, which makes its
  // directory a fitting target for --finalize-to below.
  other.targetDirName = other.finalizeTo = install.string();
  // The folder for the record is made first, so that the save finds it.
  fs::create_directories(LauncherKit::PatchRecordPath(dir.path() / "other").parent_path());
  SaveObjectToFile(LauncherKit::PatchRecordPath(dir.path() / "other"), other,
                   PatchSystem::kPatchRecordRoot);
  // With `install` as the current directory, "." is the installation itself, "update_tmp" lies in
  // it and "../other" is the directory beside it that was staged above.
  InDirectory(install, [&] {
    const Outcome outcome = RunCommand({"stage", "update_tmp", "--destination", ".",
                                        "--finalize-to", "../other", "--allow-empty"});
    ASSERT_EQ(0, outcome.code) << outcome.err;
  });
  const PatchSystem::FinalizePatchData record = ReadRecord(install / "update_tmp");
  // By now InDirectory has restored the old directory, so a relative path left in the record would
  // lead elsewhere. The places are compared with fs::equivalent and not as text, because an
  // absolute path to the same directory can be spelled in several ways.
  EXPECT_TRUE(fs::path(record.targetDirName).is_absolute()) << record.targetDirName;
  EXPECT_TRUE(fs::equivalent(install, record.targetDirName));
  EXPECT_TRUE(fs::path(record.finalizeTo).is_absolute()) << record.finalizeTo;
  EXPECT_TRUE(fs::equivalent(dir.path() / "other", record.finalizeTo));
  EXPECT_TRUE(record.forDelete.empty());
  EXPECT_TRUE(record.versions.entries.empty());
}

TEST(HandoverCommand, StagingAgainReplacesTheRecord) {
  TestSupport::TempDir dir;
  const fs::path staging = dir.path() / "update_tmp";
  fs::create_directories(staging);
  ASSERT_EQ(0, RunCommand({"stage", staging.string(), "--destination", dir.path().string(),
                           "--delete", "x", "--component", "a=1"})
                   .code);
  // The second record has no "x" to delete and no component a: staging writes a new record and
  // doesn't merge it with the old one. This call names nothing to delete and the directory holds
  // no files, hence --allow-empty.
  ASSERT_EQ(0, RunCommand({"stage", staging.string(), "--destination", dir.path().string(),
                           "--component", "b=2", "--allow-empty"})
                   .code);
  const PatchSystem::FinalizePatchData record = ReadRecord(staging);
  EXPECT_TRUE(record.forDelete.empty());
  ASSERT_EQ(1u, record.versions.entries.size());
  EXPECT_EQ("b", record.versions.entries.front().component);
}

TEST(HandoverCommand, FailuresAreReportedWithExitCodeOne) {
  TestSupport::TempDir dir;
  const fs::path staging = dir.path() / "update_tmp";
  const fs::path launcher = dir.path() / Platform::ExecutableFileName("launcher");
  const fs::path watchdog = dir.path() / "watchdog";
  WriteProgram(launcher);
  // Written with WriteFile and not WriteProgram, so it is a file without the execute permission.
  // The last of the start rows below needs a watchdog that exists but can't be started.
  TestSupport::WriteFile(watchdog, "#!/bin/sh\n");
  fs::create_directories(staging);
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // These rows run before anything is staged. The third depends on that: with a record in place,
  // `start` would get past the check that it tests.
  const std::vector<Row> rows = {
      {"missing staging directory",
       {"stage", (dir.path() / "nope").string(), "--destination", dir.path().string()},
       "staging directory \"" + (dir.path() / "nope").string() + "\" does not exist"},
      {"missing destination",
       {"stage", staging.string(), "--destination", (dir.path() / "nope").string()},
       "is not a directory"},
      {"nothing staged",
       {"start", staging.string(), "--watchdog", watchdog.string(), "--exec", launcher.string()},
       "no staged update in \"" + staging.string() + "\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = RunCommand(row.arguments);
    EXPECT_EQ(1, outcome.code);
    // 19 is the length of "watchdog-handover: " with its blank.
    EXPECT_EQ("watchdog-handover: ", outcome.err.substr(0, 19));
    EXPECT_NE(std::string::npos, outcome.err.find(row.message)) << outcome.err;
    // The hint to read the help belongs to usage errors alone; here the command line was correct,
    // so it would mislead.
    EXPECT_EQ(std::string::npos, outcome.err.find("--help")) << outcome.err;
  }

  // From here on there is a record, so that `start` gets past "no staged update" and reaches the
  // checks of the watchdog, the launcher and the working directory.
  ASSERT_EQ(0, RunCommand({"stage", staging.string(), "--destination", dir.path().string(),
                           "--allow-empty"})
                   .code);
  const std::vector<Row> startRows = {
      {"missing watchdog",
       {"start", staging.string(), "--watchdog", (dir.path() / "nope").string(), "--exec",
        launcher.string()},
       "watchdog \"" + (dir.path() / "nope").string() + "\" is not a file"},
      {"missing launcher",
       {"start", staging.string(), "--watchdog", watchdog.string(), "--exec",
        (dir.path() / "nope").string()},
       "launcher \"" + (dir.path() / "nope").string() + "\" is not a file"},
      {"missing working directory",
       {"start", staging.string(), "--watchdog", watchdog.string(), "--exec", launcher.string(),
        "--workdir", (dir.path() / "nope").string()},
       "working directory"},
      // The file is there but cannot be run: the launcher kit's own error.
      {"watchdog not executable",
       {"start", staging.string(), "--watchdog", watchdog.string(), "--exec", launcher.string()},
       "Can't start the watchdog"},
  };
  for (const Row& row : startRows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = RunCommand(row.arguments);
    EXPECT_EQ(1, outcome.code);
    EXPECT_NE(std::string::npos, outcome.err.find(row.message)) << outcome.err;
  }
}

TEST(HandoverCommand, StartHandsTheWatchdogTheDocumentAboutTheLauncher) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "game";
  const fs::path staging = install / "update_tmp";
  const fs::path launcher = install / Platform::ExecutableFileName("launcher");
  // Stands in for the watchdog: this program under another name.
  const fs::path fake = dir.path() / Platform::ExecutableFileName("fake-watchdog");
  // The copy stands in `dir`, not in the installation, and writes its two files beside itself, so
  // the test looks for them in `dir`.
  fs::copy_file(g_self, fake);
  WriteProgram(launcher);
  fs::create_directories(dir.path() / "cwd");
  fs::create_directories(staging);
  ASSERT_EQ(
      0, RunCommand({"stage", staging.string(), "--destination", install.string(), "--allow-empty"})
             .code);

  // The command runs in a process of its own, started by this one: the
  // launcher it names.
  const fs::path runner = dir.path() / Platform::ExecutableFileName("command-runner");
  // RunCommand would not do here. Without --launcher-pid the command takes its parent process for
  // the launcher, and run as a child its parent is this test, whose number and start the test can
  // look up.
  fs::copy_file(g_self, runner);
  TestSupport::ChildOptions options;
  // This directory serves twice: the relative staging path "../game/update_tmp" is resolved from
  // it, and it is the working directory expected in the document, since no --workdir is given.
  options.workDir = dir.path() / "cwd";
  // The first "--" ends the command's own options. What follows belongs to the launcher as it
  // stands: the empty argument, the "--exec" and the second "--" must arrive unchanged and must
  // not be taken for options of `start`.
  options.arguments = {"start",
                       "../game/update_tmp",
                       "--watchdog",
                       fake.string(),
                       "--exec",
                       launcher.string(),
                       "--",
                       "--profile",
                       "Player <One> & Two",
                       "",
                       "--exec",
                       "--"};
  const TestSupport::ChildResult outcome = TestSupport::RunChild(runner, options);
  ASSERT_EQ(0, outcome.exitCode) << outcome.err;
  EXPECT_EQ("", outcome.err);
  // The command may end before the watchdog it started has read its input, so the test waits. The
  // file is written whole or not at all; once it is there, it can be read without a further check.
  ASSERT_TRUE(TestSupport::WaitForFile(dir.path() / "received", std::chrono::seconds(30)));

  const PatchSystem::WatchDogInfo info =
      ReadWatchDogInfo(TestSupport::ReadFile(dir.path() / "received"));
  EXPECT_TRUE(fs::equivalent(staging, info.sWatchDogDir)) << info.sWatchDogDir;
  EXPECT_TRUE(fs::path(info.sWatchDogDir).is_absolute());
  EXPECT_EQ(launcher.string(), info.parentProcess.execPath);
  EXPECT_TRUE(fs::equivalent(dir.path() / "cwd", info.parentProcess.workDir));
  EXPECT_EQ((std::list<std::string>{"--profile", "Player <One> & Two", "", "--exec", "--"}),
            info.parentProcess.arguments);
  EXPECT_TRUE(info.parentProcess.encodedOutput);
  // The launcher is the process that ran the command, known by its start
  // too.
  const std::int64_t self = Platform::CurrentProcessId();
  // The value has the form "number:start mark". The system may give a process number to another
  // process after the first has ended, and the start mark tells the two apart. value() throws when
  // the system gives no mark, which fails the test.
  EXPECT_EQ(TestSupport::ReadFile(dir.path() / "received-pid"),
            std::to_string(self) + ":" + std::to_string(Platform::ProcessStartMark(self).value()));

  // Named on the command line, or none: then only --exec is waited for.
  for (const std::string& named : {std::to_string(self), std::string("0")}) {
    SCOPED_TRACE(named);
    // Without this, WaitForFile would return at once on the files of the run before, and the
    // checks would read old values.
    fs::remove(dir.path() / "received-pid");
    fs::remove(dir.path() / "received");
    options.arguments = {"start",  "../game/update_tmp", "--watchdog",     fake.string(),
                         "--exec", launcher.string(),    "--launcher-pid", named};
    const TestSupport::ChildResult again = TestSupport::RunChild(runner, options);
    ASSERT_EQ(0, again.exitCode) << again.err;
    ASSERT_TRUE(TestSupport::WaitForFile(dir.path() / "received", std::chrono::seconds(30)));
    EXPECT_EQ(TestSupport::ReadFile(dir.path() / "received-pid"),
              named == "0"
                  ? std::string("(unset)")
                  : named + ":" + std::to_string(Platform::ProcessStartMark(self).value()));
  }
}

// The hand-overs the watchdog would refuse or must not repeat are refused
// while the launcher runs, and nothing is touched or started.
TEST(HandoverCommand, StartRefusesWhatMustNotBeHandedOverAndTouchesNothing) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "game";
  const fs::path staging = install / "update_tmp";
  const fs::path launcher = install / Platform::ExecutableFileName("launcher");
  const fs::path fake = dir.path() / Platform::ExecutableFileName("fake-watchdog");
  fs::copy_file(g_self, fake);
  WriteProgram(launcher);
  TestSupport::WriteFile(staging / "data.txt", "new");
  struct Row {
    const char* name;
    // False when the fault can't be made on this system.
    std::function<bool()> prepare;
    std::string message;
  };
  // Replaces the record, so each row starts from a known one whatever the row before it staged.
  const auto stageRecord = [&](std::set<std::string> forDelete) {
    PatchSystem::FinalizePatchData record;
    record.targetDirName = record.finalizeTo = install.string();
    record.forDelete = std::move(forDelete);
    // As a launcher that writes its record itself: stage would refuse it.
    fs::create_directories(LauncherKit::PatchRecordPath(staging).parent_path());
    SaveObjectToFile(LauncherKit::PatchRecordPath(staging), record, PatchSystem::kPatchRecordRoot);
  };
  // Leaves the result of an earlier run where `start` looks for it. The first row expects the
  // reason given here in the error message.
  const auto lastResult = [&](RunResult::Outcome outcome) {
    RunResult::Result result;
    result.outcome = outcome;
    result.reason = "a name lies outside";
    result.stagingDir = staging.string();
    RunResult::Write(RunResult::ResultFilePath(staging), result);
  };
  // Every row first stages a record and then adds its one fault. The third row sets the two
  // environment variables besides the result file, since those tell a launcher how the run that
  // started it again has ended; the command sees them because it runs in this process.
  const std::vector<Row> rows = {
      {"last attempt refused",
       [&] {
         stageRecord({});
         lastResult(RunResult::Outcome::Refused);
         return true;
       },
       "was refused: a name lies outside"},
      {"a record the watchdog would refuse",
       [&] {
         stageRecord({"../outside"});
         return true;
       },
       "\"../outside\""},
      // As in the launcher that the watchdog started again after it failed
      // at this staging directory.
      {"the watchdog just failed here",
       [&] {
         stageRecord({});
         lastResult(RunResult::Outcome::FailedBeforeUpdate);
         Platform::WriteEnvironmentVariable(RunResult::kOutcomeVariable,
                                            std::string("failed-before-update"));
         Platform::WriteEnvironmentVariable(RunResult::kResultFileVariable,
                                            RunResult::ResultFilePath(staging).string());
         return true;
       },
       "has just failed to apply the update"},
      // Windows runs a file by its name's suffix, whatever its permissions.
      {"a launcher that can't be run",
       [&] {
         stageRecord({});
         fs::permissions(launcher, fs::owner_read | fs::owner_write);
         // Reads the permissions back instead of asking which system this is: where the execute
         // permission can't be taken away, the row reports false and is left out.
         return (fs::status(launcher).permissions() & fs::owner_exe) == 0;
       },
       "is not executable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This also skips the clean-up at the end of the loop. A row that can return false must
    // therefore leave nothing behind that disturbs what follows.
    if (!row.prepare()) continue;
    // Taken after prepare(), so that the row's own changes don't count as changes made by the
    // command.
    const auto before = TestSupport::SnapshotTree(dir.path());
    const Outcome outcome = RunCommand(
        {"start", staging.string(), "--watchdog", fake.string(), "--exec", launcher.string()});
    EXPECT_EQ(1, outcome.code);
    EXPECT_NE(std::string::npos, outcome.err.find(row.message)) << outcome.err;
    // Had `start` started the watchdog, its program would be running now, or
    // would have ended after writing what it received (a detached start
    // returns once the program runs): once it runs no more, the tree tells.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two signs that the program still runs: a process has it as its image, or its file can't be
    // opened for writing, which Linux and Windows refuse for a running program. At the deadline
    // the wait ends anyway, and the comparison below decides.
    while ((Platform::IsImageOfRunningProcess(fake.c_str()) ||
            Platform::OpenForAppend(fake.c_str()) == nullptr) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(TestSupport::SnapshotTree(dir.path()) == before);
    // Comes after the comparison, as it changes the tree itself. The environment belongs to the
    // whole process, so variables left set would reach the next row, the retry below and later
    // tests.
    fs::remove(RunResult::ResultFilePath(staging));
    WriteProgram(launcher);
    Platform::WriteEnvironmentVariable(RunResult::kOutcomeVariable, std::nullopt);
    Platform::WriteEnvironmentVariable(RunResult::kResultFileVariable, std::nullopt);
  }
  // Asked to, a refused stage is handed over again.
  stageRecord({});
  // The same state as in the first row, which ended with 1. The option --retry is the one
  // difference, and with it the command hands the update over.
  lastResult(RunResult::Outcome::Refused);
  const Outcome retried = RunCommand({"start", staging.string(), "--watchdog", fake.string(),
                                      "--exec", launcher.string(), "--retry"});
  EXPECT_EQ(0, retried.code) << retried.err;
  EXPECT_TRUE(TestSupport::WaitForFile(dir.path() / "received", std::chrono::seconds(30)));
}

TEST(HandoverCommand, StartWarnsWhenTheLauncherLiesOutsideTheDestination) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "game";
  const fs::path staging = install / "update_tmp";
  const fs::path launcher = dir.path() / "elsewhere" / Platform::ExecutableFileName("launcher");
  const fs::path fake = dir.path() / Platform::ExecutableFileName("fake-watchdog");
  fs::copy_file(g_self, fake);
  WriteProgram(launcher);
  TestSupport::WriteFile(staging / "data.txt", "new");
  // No --allow-empty is needed, because data.txt gives the update something to install.
  ASSERT_EQ(0, RunCommand({"stage", staging.string(), "--destination", install.string()}).code);
  const Outcome outcome = RunCommand(
      {"start", staging.string(), "--watchdog", fake.string(), "--exec", launcher.string()});
  EXPECT_EQ(0, outcome.code) << outcome.err;
  // Compares the whole error text: one warning and nothing more. With the exit code 0 this shows
  // that the hand-over went ahead.
  EXPECT_EQ("watchdog-handover: warning: the launcher \"" + launcher.string() +
                "\" lies outside the destination \"" + install.string() +
                "\"; the update does not replace it\n",
            outcome.err);
  EXPECT_TRUE(TestSupport::WaitForFile(dir.path() / "received", std::chrono::seconds(30)));
}

TEST(HandoverCommand, StatusPrintsTheStateAndTheLastResult) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "game";
  const fs::path staging = install / "update_tmp";
  TestSupport::WriteFile(staging / "data.txt", "new");
  // Expected in each of the three states, also while no result has been written yet, so a caller
  // can learn the place beforehand.
  const std::string resultLine =
      "result-file=" + RunResult::ResultFilePath(staging).string() + "\n";

  Outcome outcome = RunCommand({"status", staging.string()});
  EXPECT_EQ(Handover::kDone, outcome.code);
  EXPECT_EQ("state=nothing-pending\n" + resultLine, outcome.out);

  ASSERT_EQ(0, RunCommand({"stage", staging.string(), "--destination", install.string()}).code);
  outcome = RunCommand({"status", staging.string()});
  EXPECT_EQ(Handover::kPending, outcome.code);
  EXPECT_EQ("state=pending\n" + resultLine, outcome.out);

  RunResult::Result result;
  result.outcome = RunResult::Outcome::RolledBack;
  result.reason = "a folder can't be written";
  result.stagingDir = staging.string();
  result.attempt = 2;
  // The record staged above is still there, yet the state below is no longer "pending": the failed
  // result goes before it.
  RunResult::Write(RunResult::ResultFilePath(staging), result);
  outcome = RunCommand({"status", staging.string()});
  EXPECT_EQ(Handover::kLastAttemptFailed, outcome.code);
  EXPECT_EQ("state=last-attempt-failed\n" + resultLine + RunResult::Format(result), outcome.out);
  // The whole answer reads as a result, its two lines of state ignored.
  const std::optional<RunResult::Result> back = RunResult::Parse(outcome.out);
  // An ASSERT and not an EXPECT, because the lines below read through `back`, which must hold a
  // result.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, result.reason);
  EXPECT_EQ(back->attempt, 2);
}

TEST(HandoverCommand, ThePublishersManifestIsSignedCheckedAndStagedWithItsSignature) {
  TestSupport::TempDir dir;
  const fs::path update = dir.path() / "update";
  TestSupport::WriteSignedUpdateTree(update);
  const std::string manifest = (dir.path() / "manifest").string();
  Outcome made = RunCommand({"manifest", update.string(), "--component", "client=2", "--delete",
                             "obsolete.txt", "-o", manifest});
  ASSERT_EQ(made.code, 0) << made.err;
  // Compared byte for byte, because the signature used below was made for exactly these bytes; any
  // change in order, spacing or line ends would make it fail.
  EXPECT_EQ(TestSupport::ReadFile(manifest), TestSupport::kSignedManifest);

  const fs::path signature = dir.path() / "manifest.minisig";
  TestSupport::WriteFile(signature, TestSupport::kPublisherSignature);
  TestSupport::WriteFile(dir.path() / "publisher.pub", TestSupport::kPublisherKey);
  TestSupport::WriteFile(dir.path() / "other.pub", TestSupport::kOtherKey);
  struct Row {
    const char* name;
    std::vector<std::string> options;
    int code;
    std::string said;
  };
  // The four rows tell three answers apart: 0 when the check passes, 1 when the key doesn't fit
  // the signature, and 2 when the options don't belong together. Without key and signature the
  // files are still checked against the manifest, and the answer says that this is all it proves.
  const Row rows[] = {
      {"the publisher's key",
       {"--signature", signature.string(), "--public-key", (dir.path() / "publisher.pub").string()},
       0,
       "verified=signed\n"},
      {"another key",
       {"--signature", signature.string(), "--public-key", (dir.path() / "other.pub").string()},
       1,
       "which is not trusted"},
      {"no key: the files alone", {}, 0, "verified=integrity-only\n"},
      {"a signature without a key", {"--signature", signature.string()}, 2, "go together"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {"verify", update.string(), "--manifest", manifest};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    const Outcome verified = RunCommand(arguments);
    EXPECT_EQ(verified.code, row.code) << verified.err;
    // Searches both streams together, as the expected text may be an answer or an error.
    EXPECT_NE((verified.out + verified.err).find(row.said), std::string::npos)
        << verified.out << verified.err;
  }

  // The launcher's stage takes the names from the manifest and keeps both
  // files with the record; the keys beside the watchdog check the signature.
  const fs::path install = dir.path() / "install";
  fs::create_directories(install);
  const fs::path watchdog = dir.path() / "watchdog" / "watchdog";
  WriteProgram(watchdog);
  // Starts with the wrong key. The same `stage` command is run again after this one file has been
  // replaced, so its content alone decides between refusal and success.
  TestSupport::WriteFile(watchdog.parent_path() / "trusted-keys", TestSupport::kOtherKey);
  const std::vector<std::string> stage = {
      "stage",  update.string(), "--destination",    install.string(), "--manifest",
      manifest, "--signature",   signature.string(), "--watchdog",     watchdog.string()};
  const Outcome refused = RunCommand(stage);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("not trusted"), std::string::npos) << refused.err;
  // The signature is checked before anything is staged: a refusal leaves no record for a watchdog
  // to find.
  EXPECT_FALSE(fs::exists(LauncherKit::PatchRecordPath(update)));
  TestSupport::WriteFile(watchdog.parent_path() / "trusted-keys", TestSupport::kPublisherKey);
  const Outcome staged = RunCommand(stage);
  ASSERT_EQ(staged.code, 0) << staged.err;
  const PatchSystem::FinalizePatchData record = ReadRecord(update);
  // The `stage` command above names neither a file to delete nor a component; "obsolete.txt" and
  // version 2 come from the manifest.
  EXPECT_EQ(record.forDelete, std::set<std::string>{"obsolete.txt"});
  ASSERT_EQ(record.versions.entries.size(), 1u);
  EXPECT_EQ(record.versions.entries.front().version, 2);
  EXPECT_EQ(TestSupport::ReadFile(Verify::StagedDocuments(update).manifest),
            TestSupport::kSignedManifest);
  EXPECT_EQ(TestSupport::ReadFile(Verify::StagedDocuments(update).signature),
            TestSupport::kPublisherSignature);
  // The names come either from a manifest or from the command line. Giving both is a usage error,
  // here even without a signature.
  const Outcome both = RunCommand({"stage", update.string(), "--destination", install.string(),
                                   "--manifest", manifest, "--delete", "x"});
  EXPECT_EQ(both.code, 2) << both.err;
}

// A staging directory that does not exist is said so, with an exit status
// of its own, unless a run left its result there (a successful update
// removes the directory).
TEST(HandoverCommand, StatusSaysWhenTheStagingDirectoryIsMissing) {
  TestSupport::TempDir dir;
  const fs::path staging = dir.path() / "game" / "update_tmp";
  const fs::path mistyped = dir.path() / "game" / "updte_tmp";
  TestSupport::WriteFile(staging / "data.txt", "new");
  // The real staging directory exists right beside the mistyped one. The state is still
  // "nothing-pending", so it is the line "staging=missing" and the exit status that show the
  // mistake.
  Outcome outcome = RunCommand({"status", mistyped.string()});
  EXPECT_EQ(Handover::kStagingMissing, outcome.code);
  EXPECT_EQ("state=nothing-pending\nstaging=missing\nresult-file=" +
                RunResult::ResultFilePath(mistyped).string() + "\n",
            outcome.out);
  EXPECT_EQ(Handover::kStagingMissing, RunCommand({"status", (dir.path() / "none").string()}).code);

  RunResult::Result applied;
  applied.outcome = RunResult::Outcome::Applied;
  applied.stagingDir = staging.string();
  // Written while the directory still exists and then left alone by remove_all below. The answer
  // relies on the result outliving the staging directory, so it must not be kept inside it.
  RunResult::Write(RunResult::ResultFilePath(staging), applied);
  fs::remove_all(staging);
  outcome = RunCommand({"status", staging.string()});
  EXPECT_EQ(Handover::kDone, outcome.code);
  EXPECT_EQ(outcome.out.find("staging=missing"), std::string::npos) << outcome.out;
  EXPECT_EQ(0u, outcome.out.find("state=nothing-pending\n")) << outcome.out;
}

}  // namespace

int main(int argc, char** argv) {
  // Made absolute before anything else, because argv[0] may be relative and InDirectory changes
  // the current directory later; the copies of this program are made from this path.
  g_self = fs::system_complete(argv[0]);
  // Both parts are chosen before Qt and the test framework start. InitGoogleTest removes the
  // arguments it knows from argv, and a command-runner must pass its arguments on exactly as it
  // got them.
  if (g_self.stem() == "fake-watchdog") return RunFakeWatchdog(argv[0]);
  if (g_self.stem() == "command-runner") return RunCommandAsLauncher(argc, argv);
  // The child processes of the tests are run through the framework's.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
