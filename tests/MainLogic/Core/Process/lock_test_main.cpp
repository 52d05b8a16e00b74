// The entry of the lock tests, and the contender roles in which the tests
// start this program again.
#include "LockTestFixture.h"

namespace LockTests {

namespace {

// ---------------------------------------------------------------------------
// Helper process side.

std::string ReadCommand() {
  std::string line;
  if (!std::getline(std::cin, line)) return "exit";
  return line;
}

void Answer(const std::string& text) { std::cout << text << std::endl; }

void PrintFrameworkMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  Answer("framework: " + message.toStdString());
}

// Holds the exclusive lock on a file until told to unlock or exit.
int HoldLock(const char* path) {
  QtLockedFile file;
  file.setFileName(QString::fromUtf8(path));
  file.open(QIODevice::ReadWrite);
  Answer(file.lock() ? "locked" : "refused");
  for (;;) {
    const std::string command = ReadCommand();
    if (command == "unlock") {
      Answer(file.unlock() ? "unlocked" : "unlock failed");
    } else if (command == "lock") {
      Answer(file.lock() ? "locked" : "refused");
    } else if (command == "exit") {
      return 0;
    }
  }
}

std::string WaitResultText(Platform::WaitResult result) {
  switch (result) {
    case Platform::WaitResult::Acquired:
    case Platform::WaitResult::Abandoned:
      return "held";
    case Platform::WaitResult::Timeout:
      return "refused";
    case Platform::WaitResult::Failed:
      break;
  }
  return "failed";
}

// Creates the named mutex and takes it, then follows commands: "release",
// "acquire", "exit". Stands for a reader of a locked file (a mutex name
// ending in a number) or for a foreign writer.
int HoldMutex(const char* name) {
  Platform::MutexHandle handle = Platform::CreateNamedMutex(name);
  if (!handle) {
    Answer("failed");
    return 1;
  }
  Answer(WaitResultText(Platform::TryAcquire(handle)));
  for (;;) {
    const std::string command = ReadCommand();
    if (command == "release") {
      Answer(Platform::ReleaseNamedMutex(handle) ? "released" : "release failed");
    } else if (command == "acquire") {
      Answer(WaitResultText(Platform::TryAcquire(handle)));
    } else if (command == "exit") {
      return 0;
    }
  }
}

// Takes the watchdog's lock, reporting every log line and framework message
// before the result, then holds it until told to exit.
int AcquireGlobal() {
  qInstallMessageHandler(PrintFrameworkMessage);
  LogSystem::g_logHooks.push_back([](LogSystem::LogLevel::T level, const std::string& text) {
    Answer("log " + std::to_string(static_cast<int>(level)) + ": " + text);
  });
  Answer(AcquireGlobalLock() ? "acquired" : "refused");
  while (ReadCommand() != "exit") {
  }
  return 0;
}

// Takes the watchdog's lock as a watchdog applying `staging` does, waiting
// up to 20 seconds for another watchdog, reporting every log line before the
// result; then holds it until told to exit.
int AcquireAsWatchdog(const char* staging) {
  LogSystem::g_logHooks.push_back([](LogSystem::LogLevel::T level, const std::string& text) {
    Answer("log " + std::to_string(static_cast<int>(level)) + ": " + text);
  });
  const GlobalLockWait wait = AcquireWatchdogGlobalLock(
      staging, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  Answer(wait.acquired ? "acquired" : "refused");
  while (ReadCommand() != "exit") {
  }
  return 0;
}

int RunHelper(const std::string& mode, const char* argument) {
  if (mode == "hold-lock") return HoldLock(argument);
  if (mode == "acquire-watchdog") return AcquireAsWatchdog(argument);
  if (mode == "hold-mutex") return HoldMutex(argument);
  if (mode == "acquire-global") return AcquireGlobal();
  std::cerr << "unknown helper mode " << mode << std::endl;
  return 2;
}

// Started again with "--helper <mode> <argument>", this program is a
// contender instead of running its tests.
const TestSupport::HelperRolesOf kRoles([](int argc, char** argv) -> std::optional<int> {
  if (argc >= 3 && std::strcmp(argv[1], "--helper") == 0)
    return RunHelper(argv[2], argc >= 4 ? argv[3] : "");
  return std::nullopt;
});

}  // namespace
}  // namespace LockTests
