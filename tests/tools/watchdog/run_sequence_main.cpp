// The entry of the watchdog's end-to-end tests, and the roles in which the
// tests start this program again: the launcher, a holder of a lock or of a
// file, the runner of a command.
#include "RunSequenceFixture.h"

namespace RunSequenceTests {

namespace {

// Helper modes of this binary when it plays the launcher:
//   --as-launcher hold <ms>      runs for <ms> milliseconds, then exits
//   --as-launcher record ...     writes its arguments and working directory
//                                to restarted.txt beside its executable, and
//                                adds a line to starts.txt there with the
//                                outcome and result file in its environment
//   --as-launcher naive          adds its line to starts.txt and hands the
//                                update in update_tmp beside it over to the
//                                watchdog in watchdog/ at every start, as the
//                                kit's caller that reads no result would
//   --as-launcher again          adds its line to starts.txt and, at its
//                                first start, hands the update in update_tmp
//                                beside it over again at once, as a launcher
//                                with a second update would
//   --as-lock-holder <ms>        takes the watchdog's lock and keeps it
//   --as-watchdog-holder <staging>
//                                takes the watchdog's lock as a watchdog
//                                applying <staging> does, says "locked" and
//                                keeps it until its input ends
//   --as-staging-holder <staging>
//                                locks the staging directory <staging>, says
//                                "locked" and keeps it until its input ends
//   --as-runner <program> ...    runs <program> with the other arguments and
//                                ends with its exit code, as a launcher that
//                                runs the hand-over command and then exits
//   --as-file-holder <file> <ready> <let-go>
//                                keeps <file> open for reading (as a virus
//                                scanner would), creates <ready> once it is
//                                open, and lets go once <let-go> exists (or
//                                after a minute)
int RunHelper(int argc, char** argv) {
  const std::string role = argv[1];
  if (role == "--as-launcher" && argc >= 4 && std::string(argv[2]) == "hold") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    return 0;
  }
  // The application object's arguments and paths are Unicode everywhere; a
  // narrow argv is in the ANSI code page on Windows.
  if (role == "--as-launcher") {
    QCoreApplication app(argc, argv);
    // With the system's separators, as a launcher names the staging
    // directory that it hands over (the framework writes "/" everywhere).
    const fs::path here(
        FromQString(QDir::toNativeSeparators(QCoreApplication::applicationDirPath())));
    {
      std::ofstream starts = FileStreams::OpenForWriting(here / "starts.txt", std::ios::app);
      starts << "outcome=" << qEnvironmentVariable(RunResult::kOutcomeVariable).toStdString()
             << " result=" << FromQString(qEnvironmentVariable(RunResult::kResultFileVariable))
             << '\n';
    }
    const bool again = argc >= 3 && std::string(argv[2]) == "again";
    const std::string startsSoFar = TestSupport::ReadTextFile(here / "starts.txt");
    if (again && std::count(startsSoFar.begin(), startsSoFar.end(), '\n') == 1) {
      // Without the kit, which would find the record gone or going: the
      // document goes to the watchdog whatever the watchdog at work has left.
      PatchSystem::WatchDogInfo info;
      info.sWatchDogDir = (here / "update_tmp").string();
      info.parentProcess.execPath = FromQString(QCoreApplication::applicationFilePath());
      info.parentProcess.workDir = fs::current_path().string();
      info.parentProcess.arguments = {"--as-launcher", "again"};
      qputenv(RunResult::kRestartOnFailureVariable, "1");
      qputenv(RunResult::kLauncherPidVariable,
              QByteArray::number(QCoreApplication::applicationPid()));
      const fs::path watchdog = here / "watchdog" / Platform::ExecutableFileName("watchdog");
      return Platform::StartDetachedWithInput({watchdog.string()}, std::string(),
                                              LauncherKit::WatchDogInfoDocument(info))
                 ? 0
                 : 5;
    }
    if (again) return 0;
    if (argc >= 3 && std::string(argv[2]) == "naive") {
      PatchSystem::WatchDogInfo info;
      info.sWatchDogDir = (here / "update_tmp").string();
      LauncherKit::HandOverOptions options;
      options.retryRefused = true;
      LauncherKit::HandOverToWatchdog(here / "watchdog" / Platform::ExecutableFileName("watchdog"),
                                      info, options);
      return 0;
    }
    std::ostringstream record;
    for (const QString& argument : QCoreApplication::arguments().mid(1))
      record << '[' << FromQString(argument) << "]\n";
    record << "cwd=" << fs::current_path().string() << '\n';
    TestSupport::WriteFileAtomically(
        fs::path(FromQString(QCoreApplication::applicationDirPath())) / "restarted.txt",
        record.str());
    return 0;
  }
  if (role == "--as-file-holder" && argc == 5) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    std::ifstream held =
        FileStreams::OpenForReading(fs::path(FromQString(arguments[2])), std::ios::binary);
    if (!held) return 4;
    TestSupport::WriteFile(fs::path(FromQString(arguments[3])), "");
    TestSupport::WaitForFile(fs::path(FromQString(arguments[4])), std::chrono::seconds(60));
    return 0;
  }
  if (role == "--as-runner" && argc >= 3) {
    QCoreApplication app(argc, argv);
    TestSupport::ChildOptions options;
    const QStringList arguments = QCoreApplication::arguments();
    for (const QString& argument : arguments.mid(3))
      options.arguments.push_back(FromQString(argument));
    const auto ran = TestSupport::RunChild(fs::path(FromQString(arguments[2])), options);
    std::cout << ran.out;
    std::cerr << ran.err;
    return ran.exitCode;
  }
  if ((role == "--as-watchdog-holder" || role == "--as-staging-holder") && argc == 3) {
    QCoreApplication app(argc, argv);
    const std::string staging = FromQString(QCoreApplication::arguments()[2]);
    const auto now = std::chrono::steady_clock::now();
    std::optional<Process::StagingLock> stagingLock;
    if (role == "--as-watchdog-holder") {
      if (!AcquireWatchdogGlobalLock(staging, now).acquired) return 3;
    } else {
      stagingLock = Process::StagingLock::Acquire(fs::path(staging), now);
      if (stagingLock->GetState() != Process::StagingLock::State::Held) return 3;
    }
    std::cout << "locked" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (role == "--as-lock-holder") {
    QCoreApplication app(argc, argv);
    if (!AcquireGlobalLock()) return 3;
    std::cout << "locked" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  return 99;
}

// Started again with "--as-<role>", this program plays that role instead of
// running its tests.
const TestSupport::HelperRolesOf kRoles([](int argc, char** argv) -> std::optional<int> {
  if (argc >= 2 && std::string(argv[1]).rfind("--as-", 0) == 0) return RunHelper(argc, argv);
  return std::nullopt;
});

}  // namespace
}  // namespace RunSequenceTests
