#include "MainLogic/Platform/DetachedProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

  ScopedFd inputRead, inputWrite;
  ScopedFd statusRead, statusWrite;  // carries the errno of a failed exec
  if (!OpenPipe(&inputRead, &inputWrite, O_CLOEXEC)) return false;
  if (!OpenPipe(&statusRead, &statusWrite, O_CLOEXEC)) return false;

  const pid_t middle = fork();
  if (middle == 0) {
    // The middle process only starts the program and exits, so the program
    // is adopted by init and never becomes our zombie.
    setsid();
    const pid_t program = fork();
    if (program == 0) {
      int error = 0;
      if (dup2(inputRead.Get(), STDIN_FILENO) < 0 || (dir && chdir(dir) != 0)) {
        error = errno;
      } else {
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
