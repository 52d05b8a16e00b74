// The running processes of an executable image, and waiting for one of them
// to end.
//
// The wait for the launcher's exit polls every half second; with the
// processes that run the launcher's image in hand it can instead wake the
// moment one of them ends. A watch owns one handle per process: a process
// file descriptor (pidfd_open) on Linux, a process handle with SYNCHRONIZE
// access on Windows. Where neither is available the watch is empty and its
// wait is a plain sleep, so callers keep their poll as the fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "NativePath.h"
#include "ScopedGeneric.h"

namespace Platform {

class ProcessWatch {
 public:
  // Watches nothing. Move-only.
  ProcessWatch() = default;

  // Watches the running processes whose image is the file `path`. Linux:
  // the processes whose /proc/<pid>/exe is the same file (device and inode).
  // Windows: the processes whose full image name (QueryFullProcessImageNameW)
  // is the full long path of `path`, letter case ignored; at most 64 of them,
  // as many as one wait takes. Processes that cannot be inspected or opened
  // are left out. A process found that ended before its handle was taken
  // counts as ended for WaitForAnyEnd. The thread's last error and errno are
  // left as they were.
  static ProcessWatch OfImage(const PathChar* path);

  // Watches the one process numbered `pid`: its process file descriptor on
  // Linux, its process handle on Windows. A number that no process has (any
  // more) counts as an end seen, and so does, when `startMark` is given, a
  // process of that number whose start mark (ProcessInfo.h) is another or
  // can't be told: the process that was meant has ended and its number has
  // gone to another. A process that can't be watched (another user's on
  // Windows, or any process on a POSIX system without process descriptors)
  // gives an empty watch. The thread's last error and errno are left as
  // they were.
  static ProcessWatch OfProcess(std::int64_t pid,
                                std::optional<std::uint64_t> startMark = std::nullopt);

  // True when no process is watched and none was seen to end.
  bool Empty() const;

  // Waits until one of the watched processes has ended, or `milliseconds`
  // have passed. True when one has ended (at once when one had ended before
  // the call), false after the whole time. An empty watch sleeps the whole
  // time. The thread's last error and errno are left as they were.
  bool WaitForAnyEnd(int milliseconds) const;

 private:
  // The platform's halves of the calls above, which may change the last
  // error; the calls put it back.
  static ProcessWatch FindImage(const PathChar* path);
  static ProcessWatch FindProcess(std::int64_t pid, std::optional<std::uint64_t> startMark);
  bool Wait(int milliseconds) const;

  // One watched process: a process file descriptor (Linux) or a process
  // handle (Windows). The platform's Free closes it, keeping the thread's
  // last error.
  struct ProcessTraits {
    using Value = std::intptr_t;
    static std::intptr_t Invalid() { return -1; }
    static bool IsValid(std::intptr_t process);
    static void Free(std::intptr_t process);
  };
  using ScopedProcess = ScopedGeneric<ProcessTraits>;

  std::vector<ScopedProcess> processes_;
  bool endSeen_ = false;
};

}  // namespace Platform
