#include "PlatformTestSupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "MainLogic/Platform/CommandLine.h"
#include "MainLogic/Platform/Console.h"
#include "MainLogic/Platform/Debugger.h"
#include "MainLogic/Platform/DetachedProcess.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Platform/NamedMutex.h"
#include "MainLogic/Platform/Session.h"

namespace PlatformTest {

int g_mainArgc = 0;
char** g_mainArgv = nullptr;

unsigned long CurrentProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

fs::path SelfPath() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return fs::path(buffer);
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

std::string Utf8(const fs::path& path) { return path.u8string(); }

fs::path FromUtf8(const std::string& text) { return fs::u8path(text); }

ChildProcess::ChildProcess(const fs::path& executable, const std::vector<std::string>& arguments,
                           const fs::path& stdoutPath) {
#ifdef _WIN32
  std::vector<std::string> all = {Utf8(executable)};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::wstring commandLine = FromUtf8(Platform::QuoteWindowsCommandLine(all)).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  Platform::ScopedHandle output;
  if (!stdoutPath.empty()) {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    output.Reset(CreateFileW(stdoutPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.Valid()) return;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output.Get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(executable.c_str(), &commandLine[0], nullptr, nullptr, output.Valid(), 0,
                      nullptr, nullptr, &startup, &info)) {
    return;
  }
  const Platform::ScopedHandle thread(info.hThread);
  process_.Reset(info.hProcess);
  started_ = true;
#else
  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(executable.string());
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argumentTexts) argv.push_back(&text[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
  }
  pid_t pid = -1;
  const int error = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return;
  pid_ = pid;
  started_ = true;
#endif
}

ChildProcess::~ChildProcess() {
  if (started_ && !finished_) Kill();
}

int ChildProcess::Wait() {
  if (!started_) return -1;
  if (finished_) return exitCode_;
#ifdef _WIN32
  WaitForSingleObject(process_.Get(), INFINITE);
  DWORD code = 0;
  exitCode_ = GetExitCodeProcess(process_.Get(), &code) ? static_cast<int>(code) : -1;
#else
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      finished_ = true;
      return exitCode_ = -1;
    }
  }
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  finished_ = true;
  return exitCode_;
}

void ChildProcess::Kill() {
  if (!started_ || finished_) return;
#ifdef _WIN32
  TerminateProcess(process_.Get(), 137);
#else
  ::kill(pid_, SIGKILL);
#endif
  Wait();
}

std::vector<std::string> HelperArguments(const std::string& mode,
                                         const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {kHelperSwitch, mode};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

void TouchFile(const fs::path& file) { std::ofstream out(file, std::ios::binary); }

bool WaitForFile(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string WaitForReport(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = fs::exists(file) ? ReadFileBytes(file) : std::string();
    if (!text.empty() || std::chrono::steady_clock::now() > deadline) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void WriteFileBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool RunningOnWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool PermissionChecksMayBeBypassed() {
#ifdef _WIN32
  return RunningOnWine();
#else
  return ::geteuid() == 0;
#endif
}

bool IsImageCheckAvailable() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

namespace {

void UseMutexDirectory(const std::string& directory) {
  // "-" leaves the default; Windows ignores the directory in any case.
  if (directory != "-") Platform::SetMutexDirectory(directory);
}

int ExitCodeFor(Platform::WaitResult result) {
  switch (result) {
    case Platform::WaitResult::Acquired:
      return kHelperAcquired;
    case Platform::WaitResult::Abandoned:
      return kHelperAbandoned;
    case Platform::WaitResult::Timeout:
      return kHelperTimeout;
    case Platform::WaitResult::Failed:
      break;
  }
  return kHelperFailed;
}

// Waits for the stop file; gives up after two minutes so that a helper whose
// test died does not stay behind for ever.
bool WaitForStop(const fs::path& stopFile) {
  return WaitForFile(stopFile, std::chrono::minutes(2));
}

// hold <ready file> <stop file> <mutex dir> <name>...: takes every named
// mutex, reports ready, and keeps them until told to stop.
int HoldMutexes(const std::vector<std::string>& arguments) {
  if (arguments.size() < 4) return kHelperUsage;
  UseMutexDirectory(arguments[2]);
  std::vector<Platform::MutexHandle> handles;
  for (std::size_t i = 3; i < arguments.size(); ++i) {
    Platform::MutexHandle handle = Platform::CreateNamedMutex(arguments[i]);
    if (!handle) return kHelperCreateFailed;
    const Platform::WaitResult result = Platform::TryAcquire(handle);
    if (result != Platform::WaitResult::Acquired && result != Platform::WaitResult::Abandoned) {
      return ExitCodeFor(result);
    }
    handles.push_back(std::move(handle));
  }
  TouchFile(FromUtf8(arguments[0]));
  if (!WaitForStop(FromUtf8(arguments[1]))) return kHelperGaveUp;
  for (const Platform::MutexHandle& handle : handles) Platform::ReleaseNamedMutex(handle);
  return 0;
}

// try <mutex dir> <name>...: tries to take all named mutexes at once and
// reports the result as the exit code.
int TryMutexes(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return kHelperUsage;
  UseMutexDirectory(arguments[0]);
  std::vector<Platform::MutexHandle> handles;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    handles.push_back(Platform::CreateNamedMutex(arguments[i]));
    if (!handles.back()) return kHelperCreateFailed;
  }
  const Platform::WaitResult result =
      handles.size() == 1 ? Platform::TryAcquire(handles[0]) : Platform::TryAcquireAll(handles);
  return ExitCodeFor(result);
}

// wait <ready file> <stop file>: only stays alive until told to stop.
int WaitOnly(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return kHelperUsage;
  TouchFile(FromUtf8(arguments[0]));
  return WaitForStop(FromUtf8(arguments[1])) ? 0 : kHelperGaveUp;
}

// ids <report file> <stop file>: writes its own process number, its
// parent's and the value of WATCHDOG_TEST_VALUE in its environment to the
// report (whole, by a rename), then waits like wait.
int ReportIds(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return kHelperUsage;
  std::ostringstream report;
  report << Platform::CurrentProcessId() << ' ' << Platform::ParentProcessId() << ' '
         << Platform::ReadEnvironmentVariable("WATCHDOG_TEST_VALUE").value_or("(unset)");
  const fs::path file = FromUtf8(arguments[0]);
  fs::path partial = file;
  partial += ".partial";
  WriteFileBytes(partial, report.str());
  fs::rename(partial, file);
  return WaitForStop(FromUtf8(arguments[1])) ? 0 : kHelperGaveUp;
}

// console <report file>: reports what the console services say about the
// standard output, and sets bright red on it; last, whether the standard
// output is discarded.
int ConsoleReport(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return kHelperUsage;
  std::ostringstream report;
  std::uint16_t attributes = 0xFFFF;
  const bool gotBefore = Platform::GetConsoleAttributes(Platform::StdStream::Output, &attributes);
  report << gotBefore << " " << attributes;
  const bool set = Platform::SetConsoleAttributes(Platform::StdStream::Output, 12);
  attributes = 0xFFFF;
  const bool gotAfter = Platform::GetConsoleAttributes(Platform::StdStream::Output, &attributes);
  report << " " << set << " " << gotAfter << " " << attributes;
  std::uint16_t errorAttributes = 0xFFFF;
  Platform::GetConsoleAttributes(Platform::StdStream::Error, &errorAttributes);
  report << " " << errorAttributes;
  report << " " << Platform::IsStreamDiscarded(Platform::StdStream::Output);
  WriteFileBytes(FromUtf8(arguments[0]), report.str());
  return 0;
}

// session <report file>: writes the session number in decimal.
// arguments <report>: writes the program's path and then its arguments, as
// the programs read them, one per line.
int ArgumentsReport(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return kHelperUsage;
  std::vector<std::string> read;
  if (!Platform::ProgramArguments(g_mainArgc, g_mainArgv, &read)) return kHelperFailed;
  std::string report = Platform::ProgramPath(g_mainArgv == nullptr ? nullptr : g_mainArgv[0]);
  for (const std::string& argument : read) report += "\n" + argument;
  WriteFileBytes(FromUtf8(arguments[0]), report);
  return 0;
}

int SessionReport(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return kHelperUsage;
  std::uint32_t session = 0;
  if (!Platform::CurrentSessionNumber(&session)) return kHelperFailed;
  WriteFileBytes(FromUtf8(arguments[0]), std::to_string(session));
  return 0;
}

#ifndef _WIN32
// has-open <path>: exit code 1 when a descriptor of this process refers to
// `path`, 0 when none does.
int HasOpen(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return kHelperUsage;
  const fs::path target = fs::canonical(arguments[0]);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) == target) return 1;
  }
  return error ? kHelperFailed : 0;
}

// syslog <report file>: in a mount namespace of its own with an empty /dev,
// listens on /dev/log itself, sends two texts to the debugger output and
// writes what arrived to the report, one datagram a line. Exit code
// kHelperNotPermitted when this process may not have a namespace.
int CaptureSystemLog(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return kHelperUsage;
  if (::unshare(CLONE_NEWNS) != 0) return kHelperNotPermitted;
  // Private first, so that the mount below never reaches the real system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kHelperNotPermitted;
  if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) return kHelperNotPermitted;
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return kHelperFailed;
  }
  Platform::DebugOutputNarrow("(main) narrow text\n");
  const wchar_t wide[] = {L'w', 0xE4, 0x4E2D, 0x1F600, 0xD800, 0x110000, 0};
  Platform::DebugOutputWide(wide);
  std::string report;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    const ssize_t got = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) break;
    report.append(buffer, static_cast<std::size_t>(got));
    report += '\n';
  }
  WriteFileBytes(FromUtf8(arguments[0]), report);
  // Beside the report: whether the log counts as a receiver while it listens.
  WriteFileBytes(FromUtf8(arguments[0] + ".receiver"),
                 Platform::DebugOutputHasReceiver() ? "yes" : "no");
  return 0;
}
#endif

// open-file <file> <ready file> <ms>: keeps <file> open for reading as the
// C runtime opens files (no delete sharing on Windows), creates <ready file>
// once it is open, and closes it after <ms> milliseconds.
int HoldFileOpen(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return kHelperUsage;
  std::ifstream held(FromUtf8(arguments[0]), std::ios::binary);
  if (!held) return kHelperFailed;
  TouchFile(FromUtf8(arguments[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arguments[2])));
  return 0;
}

// inherited <report file> <number> <session or marker>: reads its standard
// input to the end and reports, whole by a rename, what it got of its
// starter: the input, whether its standard output and error are discarded,
// whether the descriptor or handle <number> is open in it (on Windows: open
// and the file <marker>, since a handle's number means nothing in another
// process, where the same number may be any handle of its own), how many
// descriptors past the standard three it has (Linux; 0 elsewhere), and
// whether its session is another than <session> (POSIX; always on Windows).
int InheritedReport(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return kHelperUsage;
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  const long long number = std::stoll(arguments[1]);
  int extra = 0;
#ifdef _WIN32
  const auto held = reinterpret_cast<HANDLE>(number);
  DWORD flags = 0;
  BY_HANDLE_FILE_INFORMATION heldFile{};
  BY_HANDLE_FILE_INFORMATION markerFile{};
  // Neither reading nor writing: the starter holds the marker open for
  // writing, sharing reading alone.
  const Platform::ScopedHandle marker(CreateFileW(
      FromUtf8(arguments[2]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const bool open = GetHandleInformation(held, &flags) != 0 &&
                    GetFileType(held) == FILE_TYPE_DISK && marker.Valid() &&
                    GetFileInformationByHandle(held, &heldFile) &&
                    GetFileInformationByHandle(marker.Get(), &markerFile) &&
                    heldFile.dwVolumeSerialNumber == markerFile.dwVolumeSerialNumber &&
                    heldFile.nFileIndexHigh == markerFile.nFileIndexHigh &&
                    heldFile.nFileIndexLow == markerFile.nFileIndexLow;
  const bool ownSession = true;
#else
  const bool open = ::fcntl(static_cast<int>(number), F_GETFD) != -1;
  const bool ownSession = std::to_string(::getsid(0)) != arguments[2];
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    if (std::stoi(entry.path().filename().string()) > 2) ++extra;
  }
  // The listing's own descriptor.
  if (extra > 0) --extra;
#endif
  std::ostringstream report;
  report << "input=" << input << "\n"
         << "stdout-discarded=" << Platform::IsStreamDiscarded(Platform::StdStream::Output) << "\n"
         << "stderr-discarded=" << Platform::IsStreamDiscarded(Platform::StdStream::Error) << "\n"
         << "marker-open=" << open << "\n"
         << "extra-descriptors=" << extra << "\n"
         << "own-session=" << ownSession << "\n";
  const fs::path file = FromUtf8(arguments[0]);
  fs::path partial = file;
  partial += ".partial";
  WriteFileBytes(partial, report.str());
  fs::rename(partial, file);
  return 0;
}

// crash: an access violation, which must end the process with a failure.
int Crash() {
  volatile std::uintptr_t address = 0;
  *reinterpret_cast<volatile int*>(address) = 1;
  return 0;
}

}  // namespace

int RunHelper(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return kHelperUsage;
  const std::string& mode = arguments[0];
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (mode == "hold") return HoldMutexes(rest);
  if (mode == "try") return TryMutexes(rest);
  if (mode == "wait") return WaitOnly(rest);
  if (mode == "ids") return ReportIds(rest);
  if (mode == "console") return ConsoleReport(rest);
  if (mode == "session") return SessionReport(rest);
  if (mode == "arguments") return ArgumentsReport(rest);
  if (mode == "crash") return Crash();
  if (mode == "inherited") return InheritedReport(rest);
  if (mode == "open-file") return HoldFileOpen(rest);
#ifndef _WIN32
  if (mode == "has-open") return HasOpen(rest);
  if (mode == "syslog") return CaptureSystemLog(rest);
#endif
  return kHelperUsage;
}

}  // namespace PlatformTest
