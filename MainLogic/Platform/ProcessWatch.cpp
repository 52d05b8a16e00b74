// What a watch does alike on every system: whatever the platform's half
// does, the caller's last error is left as it was.
#include "ProcessWatch.h"

#include "LastError.h"

namespace Platform {

ProcessWatch ProcessWatch::OfImage(const PathChar* path) {
  const LastErrorValues saved = ReadLastError();
  ProcessWatch watch = FindImage(path);
  RestoreLastError(saved);
  return watch;
}

ProcessWatch ProcessWatch::OfProcess(std::int64_t pid, std::optional<std::uint64_t> startMark) {
  const LastErrorValues saved = ReadLastError();
  ProcessWatch watch = FindProcess(pid, startMark);
  RestoreLastError(saved);
  return watch;
}

bool ProcessWatch::Empty() const { return processes_.empty() && !endSeen_; }

bool ProcessWatch::WaitForAnyEnd(int milliseconds) const {
  const LastErrorValues saved = ReadLastError();
  const bool ended = Wait(milliseconds);
  RestoreLastError(saved);
  return ended;
}

}  // namespace Platform
