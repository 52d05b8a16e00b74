// The lock of one staging directory: one watchdog at a time works on it.
//
// The single-instance lock is found where the environment says (the user's
// runtime directory, the home, ...), so two watchdogs started with different
// environments may each get one. The staging directory's own lock does not
// depend on the environment: it is a lock file beside the staging directory,
// "<staging>.watchdog-lock" (next to the run's result file), which every
// watchdog of that staging directory locks before it reads anything there,
// and holds until it exits. It lies beside the staging directory, not in it,
// because a successful run removes the staging directory: a lock file inside
// would vanish under a waiting watchdog, and on Windows an open lock file
// would keep the folder from being removed. The lock file is never removed.
#pragma once

#include <chrono>
#include <string>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Platform/LockFile.h"

namespace Process {

// The lock file of `stagingDir`: beside it, its name followed by
// ".watchdog-lock". A trailing separator or "." names the same folder.
boost::filesystem::path StagingLockPath(const boost::filesystem::path& stagingDir);

// A held lock of a staging directory; released when destroyed (and by the
// system when the process ends, however it ends). Move-only.
class StagingLock {
 public:
  enum class State {
    Held,       // this process holds the lock
    Busy,       // another watchdog still held it when the wait ended
    Failed,     // the lock file can't be used; Problem() says why
    NotNeeded,  // no staging directory, or its folder does not exist:
                // nothing there can be applied, nor raced for
  };

  // Locks the staging directory `stagingDir`, waiting in short steps while
  // another watchdog holds it, until `deadline`. The wait is logged at
  // Message when it starts, every few seconds while it lasts, and when it
  // ends; the lock taken, at Debug.
  static StagingLock Acquire(const boost::filesystem::path& stagingDir,
                             std::chrono::steady_clock::time_point deadline);

  State GetState() const { return state_; }
  // One sentence naming the lock file and why it can't be used (Failed).
  const std::string& Problem() const { return problem_; }
  // How long Acquire waited for another watchdog.
  std::chrono::milliseconds Waited() const { return waited_; }

 private:
  StagingLock() = default;

  State state_ = State::Failed;
  Platform::LockFileDescriptor lock_;
  std::string problem_;
  std::chrono::milliseconds waited_{0};
};

}  // namespace Process
