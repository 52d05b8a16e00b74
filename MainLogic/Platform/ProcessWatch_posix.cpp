// The running processes of an image on Linux: found through /proc/<pid>/exe,
// watched through process file descriptors, which poll readable once their
// process has ended (also while it is an unreaped zombie). Other POSIX
// systems watch nothing and sleep.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessInfo.h"
#include "ProcessWatch.h"
#include "ScopedFd.h"

namespace Platform {

namespace {

#if defined(__linux__) && !defined(SYS_pidfd_open)
#define SYS_pidfd_open 434
#endif

bool IsProcessDirectoryName(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// True when /proc/<pid>/exe is the file of `target`.
bool RunsImage(const std::string& exe, const struct stat& target) {
  struct stat image;
  return ::stat(exe.c_str(), &image) == 0 && image.st_dev == target.st_dev &&
         image.st_ino == target.st_ino;
}

}  // namespace

bool ProcessWatch::ProcessTraits::IsValid(std::intptr_t process) { return process >= 0; }

void ProcessWatch::ProcessTraits::Free(std::intptr_t process) {
  FdTraits::Free(static_cast<int>(process));
}

ProcessWatch ProcessWatch::FindImage(const PathChar* path) {
  ProcessWatch watch;
#ifdef __linux__
  struct stat target;
  if (::stat(path, &target) != 0) return watch;
  const ScopedDir proc(::opendir("/proc"));
  if (!proc.Valid()) return watch;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.Get())) {
    if (!IsProcessDirectoryName(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
    if (pid == self) continue;
    // Processes of other users, and processes that ended since the listing,
    // cannot be inspected; they are skipped.
    const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    if (!RunsImage(exe, target)) continue;
    ScopedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd.Valid()) {
      // Gone between the listing and now: that is the end being waited for.
      if (errno == ESRCH) watch.endSeen_ = true;
      continue;
    }
    // The number may have gone to a new process in between; then the one
    // that was found has ended.
    if (!RunsImage(exe, target)) {
      watch.endSeen_ = true;
      continue;
    }
    watch.processes_.emplace_back(fd.Release());
  }
#else
  (void)path;
#endif
  return watch;
}

ProcessWatch ProcessWatch::FindProcess(std::int64_t pid, std::optional<std::uint64_t> startMark) {
  ProcessWatch watch;
#ifdef __linux__
  ScopedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (fd.Valid()) {
    // Asked after the descriptor is held: should the number go to another
    // process in between, the mark is that process's, and the one the
    // descriptor holds has ended.
    if (startMark && ProcessStartMark(pid) != startMark) {
      watch.endSeen_ = true;
    } else {
      watch.processes_.emplace_back(fd.Release());
    }
  } else if (errno == ESRCH) {
    watch.endSeen_ = true;
  }
#else
  (void)pid;
  (void)startMark;
#endif
  return watch;
}

bool ProcessWatch::Wait(int milliseconds) const {
  if (endSeen_) return true;
  if (processes_.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return false;
  }
  std::vector<pollfd> fds;
  for (const ScopedProcess& process : processes_) {
    fds.push_back(pollfd{static_cast<int>(process.Get()), POLLIN, 0});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready =
        ::poll(fds.data(), fds.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) {
      // Not expected of poll on our own descriptors; the caller's poll
      // interval still holds.
      std::this_thread::sleep_until(deadline);
      return false;
    }
  }
}

}  // namespace Platform
