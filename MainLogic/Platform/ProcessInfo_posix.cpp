// Other processes as Linux tells of them in /proc/<pid>. Other POSIX systems
// tell nothing here.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ProcessInfo.h"
#include "ScopedFd.h"

namespace Platform {

namespace {

// The whole of a small file of /proc; nothing when it can't be read.
std::optional<std::string> ReadProcFile(std::int64_t pid, const char* name) {
#ifdef __linux__
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
#else
  (void)pid;
  (void)name;
  return std::nullopt;
#endif
}

// Field `number` (counted from 1, as proc(5) counts them) of
// /proc/<pid>/stat, from the state (field 3) on. The name in parentheses
// (field 2) may hold blanks and parentheses itself, so the fields are
// counted from the last ")".
std::optional<std::uint64_t> StatField(std::int64_t pid, int number) {
  const std::optional<std::string> stat = ReadProcFile(pid, "stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3;; ++field) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    const std::size_t end = stat->find(' ', at);
    if (field == number) {
      const std::string text = stat->substr(at, end == std::string::npos ? end : end - at);
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      return std::strtoull(text.c_str(), nullptr, 10);
    }
    if (end == std::string::npos) return std::nullopt;
    at = end;
  }
}

// Keeps errno as the caller left it, whatever the queries do.
class KeptErrno {
 public:
  KeptErrno() : saved_(errno) {}
  KeptErrno(const KeptErrno&) = delete;
  KeptErrno& operator=(const KeptErrno&) = delete;
  ~KeptErrno() { errno = saved_; }

 private:
  int saved_;
};

}  // namespace

std::optional<std::int64_t> ParentProcessIdOf(std::int64_t pid) {
  const KeptErrno kept;
  const std::optional<std::uint64_t> parent = StatField(pid, 4);
  if (!parent) return std::nullopt;
  return static_cast<std::int64_t>(*parent);
}

std::optional<std::string> ProcessImageName(std::int64_t pid) {
  const KeptErrno kept;
#ifdef __linux__
  if (pid > 0) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(exe.c_str(), target, sizeof target);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
      std::string path(target, static_cast<std::size_t>(length));
      // The kernel's mark of an executable that was deleted or replaced
      // while it ran.
      const std::string deleted = " (deleted)";
      if (path.size() > deleted.size() &&
          path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
      return path.substr(path.rfind('/') + 1);
    }
  }
#endif
  std::optional<std::string> name = ReadProcFile(pid, "comm");
  if (!name) return std::nullopt;
  if (!name->empty() && name->back() == '\n') name->pop_back();
  return name;
}

std::optional<std::vector<std::string>> ProcessCommandLine(std::int64_t pid) {
  const KeptErrno kept;
  const std::optional<std::string> text = ReadProcFile(pid, "cmdline");
  // A zombie's or a kernel thread's is empty: nothing to tell.
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = text->find('\0', at);
    if (end == std::string::npos) {
      arguments.push_back(text->substr(at));
      break;
    }
    arguments.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

std::optional<std::uint64_t> ProcessStartMark(std::int64_t pid) {
  const KeptErrno kept;
  return StatField(pid, 22);
}

}  // namespace Platform
