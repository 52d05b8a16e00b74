// The console on POSIX: a standard stream that is a terminal. Terminals have
// no attributes to read back, so this layer keeps the last ones set per
// stream and shows every change as an ANSI sequence.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "Console.h"

namespace Platform {

namespace {

constexpr std::uint16_t kInitialAttributes = 7;  // grey on black

std::atomic<std::uint16_t> g_outputAttributes{kInitialAttributes};
std::atomic<std::uint16_t> g_errorAttributes{kInitialAttributes};

bool IsTerminal(StdStream stream) {
  const int savedErrno = errno;
  const bool terminal = ::isatty(stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
  // isatty reports "not a terminal" through errno; that is an answer, not
  // a failure worth leaving behind.
  errno = savedErrno;
  return terminal;
}

std::atomic<std::uint16_t>& AttributesOf(StdStream stream) {
  return stream == StdStream::Output ? g_outputAttributes : g_errorAttributes;
}

// Recursive like a critical section: a thread that holds the lock may take
// it again, for example when reporting a failure from within a locked write.
std::recursive_mutex& ConsoleMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace

bool GetConsoleAttributes(StdStream stream, std::uint16_t* attributes) {
  if (!IsTerminal(stream)) return false;
  *attributes = AttributesOf(stream).load();
  return true;
}

bool SetConsoleAttributes(StdStream stream, std::uint16_t attributes) {
  if (!IsTerminal(stream)) return false;
  AttributesOf(stream).store(attributes);
  std::FILE* file = stream == StdStream::Output ? stdout : stderr;
  std::fputs(AnsiSequenceFor(attributes).c_str(), file);
  std::fflush(file);
  return true;
}

bool IsStreamDiscarded(StdStream stream) {
  const int savedErrno = errno;
  struct stat target;
  struct stat null;
  const bool discarded =
      ::fstat(stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO, &target) == 0 &&
      ::stat("/dev/null", &null) == 0 && S_ISCHR(target.st_mode) && S_ISCHR(null.st_mode) &&
      target.st_rdev == null.st_rdev;
  errno = savedErrno;
  return discarded;
}

namespace {
void IgnoreBrokenPipe(int) {}
}  // namespace

void KeepRunningWhenReadersGo() {
  struct sigaction action {};
  action.sa_handler = IgnoreBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void LockConsole() { ConsoleMutex().lock(); }

void UnlockConsole() { ConsoleMutex().unlock(); }

}  // namespace Platform
