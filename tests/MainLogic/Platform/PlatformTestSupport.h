// Helpers for the OS layer's tests: temporary directories, and child
// processes that run this test binary (or a copy of it) in a helper mode, so
// that cross-process behaviour is tested between real processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/BasicTempDir.h"

#ifdef _WIN32
#include "MainLogic/Platform/ScopedHandle.h"
#endif

namespace PlatformTest {

namespace fs = std::filesystem;

// The first argument that switches the test binary into a helper mode.
constexpr const char* kHelperSwitch = "--platform-helper";

// Exit codes of the mutex helpers; the wait results in declaration order.
enum HelperExit : int {
  kHelperAcquired = 0,
  kHelperAbandoned = 1,
  kHelperTimeout = 2,
  kHelperFailed = 3,
  kHelperCreateFailed = 4,
  kHelperNotPermitted = 5,  // the system refused what the helper needs
  kHelperUsage = 9,
  kHelperGaveUp = 10,  // a hold helper that was never told to stop
};

// The full path of this test executable.
fs::path SelfPath();

// The system's id of this process.
unsigned long CurrentProcessId();

// UTF-8 text of a path and back, the same on every system.
std::string Utf8(const fs::path& path);
fs::path FromUtf8(const std::string& text);

// A new empty directory per test (the one helper of all tests).
using TempDir = TestSupport::BasicTempDir<fs::path>;

// A child process started with `arguments` (UTF-8) on the command line. The
// standard output goes to `stdoutPath` when it is given (a file is created
// or truncated; on POSIX a terminal device is opened as it is). A process
// still running at destruction is killed.
class ChildProcess {
 public:
  ChildProcess(const fs::path& executable, const std::vector<std::string>& arguments,
               const fs::path& stdoutPath = fs::path());
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return started_; }
  // Waits for the end of the process and returns its exit code (-1 when it
  // was not started or did not exit normally).
  int Wait();
  // Ends the process at once, without letting it clean up, and reaps it.
  void Kill();

 private:
  bool started_ = false;
  bool finished_ = false;
  int exitCode_ = -1;
#ifdef _WIN32
  Platform::ScopedHandle process_;
#else
  int pid_ = -1;
#endif
};

// Starts this test binary in the helper mode `mode` with `arguments`.
std::vector<std::string> HelperArguments(const std::string& mode,
                                         const std::vector<std::string>& arguments);

// Creates an empty file (the signal files of the helpers).
void TouchFile(const fs::path& file);

// Waits up to `limit` for `file` to appear; false when it never did.
bool WaitForFile(const fs::path& file, std::chrono::milliseconds limit = std::chrono::minutes(1));

// The whole content of a file as bytes.
std::string ReadFileBytes(const fs::path& file);

// The content of the report `file` that a running helper renames into place,
// once it can be read: waits up to `limit` for that (under Wine the new name
// can show a moment before the file opens). Empty when it never could.
std::string WaitForReport(const fs::path& file,
                          std::chrono::milliseconds limit = std::chrono::minutes(1));
void WriteFileBytes(const fs::path& file, const std::string& bytes);

// True when running on Wine rather than on Windows itself.
bool RunningOnWine();

// True when the permission checks of the file system may be bypassed for
// this process: root on POSIX, and Wine, whose Unix user may be root without
// the program being able to tell.
bool PermissionChecksMayBeBypassed();

// True where IsImageOfRunningProcess can answer true (Linux, from /proc).
bool IsImageCheckAvailable();

// main()'s own argument count and narrow arguments, for a helper that reads
// its command line as the programs do. The narrow arguments are null on
// Windows, where the test binary's entry point takes wide ones.
extern int g_mainArgc;
extern char** g_mainArgv;

// Runs the helper mode named in `arguments` (the part after the switch) and
// returns the process exit code.
int RunHelper(const std::vector<std::string>& arguments);

}  // namespace PlatformTest
