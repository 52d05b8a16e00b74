#include "MainLogic/Platform/DetachedProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace Platform {

namespace {

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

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
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  int inputPipe[2] = {-1, -1};
  int statusPipe[2] = {-1, -1};  // carries the errno of a failed exec
  if (pipe2(inputPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(statusPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    CloseQuietly(inputPipe[0]);
    CloseQuietly(inputPipe[1]);
    errno = error;
    return false;
  }

  const pid_t middle = fork();
  if (middle == 0) {
    // The middle process only starts the program and exits, so the program
    // is adopted by init and never becomes our zombie.
    setsid();
    const pid_t program = fork();
    if (program == 0) {
      int error = 0;
      if (dup2(inputPipe[0], STDIN_FILENO) < 0 || (dir && chdir(dir) != 0)) {
        error = errno;
      } else {
        execv(argv[0], argv.data());
        error = errno;
      }
      (void)!write(statusPipe[1], &error, sizeof error);
      _exit(127);
    }
    if (program < 0) {
      const int error = errno;
      (void)!write(statusPipe[1], &error, sizeof error);
    }
    _exit(0);
  }

  const int forkError = errno;
  CloseQuietly(inputPipe[0]);
  CloseQuietly(statusPipe[1]);
  if (middle < 0) {
    CloseQuietly(inputPipe[1]);
    CloseQuietly(statusPipe[0]);
    errno = forkError;
    return false;
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  // End of stream without data: the program has been executed.
  int execError = 0;
  ssize_t got;
  do {
    got = read(statusPipe[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  CloseQuietly(statusPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    CloseQuietly(inputPipe[1]);
    errno = execError;
    return false;
  }

  WriteAll(inputPipe[1], input);
  CloseQuietly(inputPipe[1]);
  return true;
}

}  // namespace Platform
