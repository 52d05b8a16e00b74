#include "MainLogic/Platform/DetachedProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "ScopedFd.h"

namespace Platform {

namespace {

bool WriteAll(int fd, const std::string& data) {
  // A reader that went away must not kill this process with SIGPIPE: block
  // the signal for the write and swallow the one the write raised.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  size_t written = 0;
  bool ok = true;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (!ok && errno == EPIPE) {
    const timespec noWait = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

#if defined(__linux__) && !defined(SYS_close_range)
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// A limit as high as some containers set would make the loop below take
// minutes; a process this large in descriptors is not a launcher.
int Capped(long highest) { return static_cast<int>(highest < (1L << 20) ? highest : (1L << 20)); }

// The highest descriptor number this process may have, for the last of the
// ways below. Taken before fork: sysconf is not safe to call after it.
int HighestDescriptor() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= static_cast<rlim_t>(INT32_MAX)) {
    return Capped(static_cast<long>(limit.rlim_cur) - 1);
  }
  const long openMax = sysconf(_SC_OPEN_MAX);
  return Capped(openMax > 0 ? openMax - 1 : 65535);
}

// Marks every descriptor from 3 up close-on-exec, so that the program gets
// none of those its starter had open (a pipe its own caller reads to the
// end, above all). Marked rather than closed: the status pipe must stay open
// until the exec. Only async-signal-safe calls: it runs between fork and
// exec.
void MarkInheritedDescriptorsCloseOnExec(int highest) {
#ifdef __linux__
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: the descriptors the process really has, listed by
  // the kernel itself (getdents64, as opendir may allocate).
  const ScopedFd directory(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Valid()) {
    const int dir = directory.Get();
    alignas(8) char buffer[4096];
    bool listed = true;
    for (;;) {
      const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) {
        listed = false;
        break;
      }
      for (long at = 0; at < got;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2),
        // type (1), then the name.
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd > 2 && fd != dir) fcntl(fd, F_SETFD, FD_CLOEXEC);
        at += length;
      }
    }
    if (listed) return;
  }
#endif
  for (int fd = 3; fd <= highest; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

bool StartDetachedWithInput(const std::vector<std::string>& arguments, const std::string& workDir,
                            const std::string& input) {
  if (arguments.empty()) {
    errno = EINVAL;
    return false;
  }
  // Everything the children need is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  const int highestDescriptor = HighestDescriptor();
  // Its standard output and error: nothing that a caller of ours might wait
  // on to be closed.
  const ScopedFd nullDevice(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullDevice.Valid()) return false;

  ScopedFd inputRead, inputWrite;
  ScopedFd statusRead, statusWrite;  // carries the errno of a failed exec
  if (!OpenPipe(&inputRead, &inputWrite, O_CLOEXEC)) return false;
  if (!OpenPipe(&statusRead, &statusWrite, O_CLOEXEC)) return false;

  const pid_t middle = fork();
  if (middle == 0) {
    // The middle process only starts the program and exits, so the program
    // is adopted by init and never becomes our zombie. The new session
    // keeps it out of its starter's terminal and process group: a hang-up
    // or a Ctrl+C there does not reach it.
    setsid();
    const pid_t program = fork();
    if (program == 0) {
      int error = 0;
      // Nothing of what its starter blocked stays blocked for it.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(inputRead.Get(), STDIN_FILENO) < 0 || dup2(nullDevice.Get(), STDOUT_FILENO) < 0 ||
          dup2(nullDevice.Get(), STDERR_FILENO) < 0 || (dir && chdir(dir) != 0)) {
        error = errno;
      } else {
        MarkInheritedDescriptorsCloseOnExec(highestDescriptor);
        execv(argv[0], argv.data());
        error = errno;
      }
      (void)!write(statusWrite.Get(), &error, sizeof error);
      _exit(127);
    }
    if (program < 0) {
      const int error = errno;
      (void)!write(statusWrite.Get(), &error, sizeof error);
    }
    _exit(0);
  }

  // The owners keep errno, so a failed fork's error survives the closing.
  inputRead.Reset();
  statusWrite.Reset();
  if (middle < 0) return false;
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  // End of stream without data: the program has been executed.
  int execError = 0;
  ssize_t got;
  do {
    got = read(statusRead.Get(), &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  statusRead.Reset();
  if (got == static_cast<ssize_t>(sizeof execError)) {
    errno = execError;
    return false;
  }

  WriteAll(inputWrite.Get(), input);
  return true;
}

}  // namespace Platform
