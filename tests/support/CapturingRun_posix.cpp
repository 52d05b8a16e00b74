/*
 * Starts the program with posix_spawn, its output and error joined to two pipes, and drains both
 * from one poll loop on the calling thread. Neither pipe can then fill up unread and block the
 * child. The exit status is collected only after the loop. A failure before or at the spawn
 * returns with started false and exitCode -1.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "MainLogic/Platform/ScopedFd.h"
#include "support/CapturingRun.h"

extern char** environ;

namespace TestSupport {

CapturedRun RunCapturingOutput(const std::string& program,
                               const std::vector<std::string>& arguments) {
  CapturedRun run;
  Platform::ScopedFd outRead, outWrite, errRead, errWrite;
  // Close-on-exec keeps these descriptors out of the program; the dup2 copies on 1 and 2 lose the
  // flag and stay open.
  if (!Platform::OpenPipe(&outRead, &outWrite, O_CLOEXEC) ||
      !Platform::OpenPipe(&errRead, &errWrite, O_CLOEXEC))
    return run;
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn.
  for (std::string& argument : all) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the read end never reports its end.
  outWrite.Reset();
  errWrite.Reset();
  if (spawned != 0) return run;
  run.started = true;

  // Both streams to their end, as the callers this stands for read them.
  pollfd fds[2] = {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips a negative descriptor; left in, the ended pipe would wake it again and again.
        fds[i].fd = -1;
        --open;
        continue;
      }
      texts[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace TestSupport
