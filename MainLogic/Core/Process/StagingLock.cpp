/*
 * Serializes work on one staging directory through a lock file beside it. Acquire derives that
 * file's path, then retries the lock until it is taken, can't be used or the deadline passes. The
 * outcome and the descriptor travel in the returned StagingLock, so the caller must keep that
 * object while it works on the directory.
 */
#include "MainLogic/Core/Process/StagingLock.h"

#include <algorithm>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Log.h"

namespace fs = boost::filesystem;

namespace Process {

namespace {

constexpr std::chrono::milliseconds kWaitStep{100};
constexpr std::chrono::seconds kWaitLogInterval{5};

long long WholeSeconds(std::chrono::steady_clock::duration duration) {
  // Adding 500 before the division rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
  return (std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() + 500) / 1000;
}

}  // namespace

fs::path StagingLockPath(const fs::path& stagingDir) {
  fs::path dir = stagingDir;
  while (!dir.empty() && dir.filename_is_dot() && dir.has_parent_path()) dir = dir.parent_path();
  // For "run/stage/." the loop first drops the dot, giving "run/stage.watchdog-lock"; otherwise
  // two spellings of one directory would lock different files.
  return dir.parent_path() / (dir.filename().string() + ".watchdog-lock");
}

StagingLock StagingLock::Acquire(const fs::path& stagingDir,
                                 std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  StagingLock lock;
  if (stagingDir.empty()) {
    lock.state_ = State::NotNeeded;
    return lock;
  }
  const fs::path file = StagingLockPath(stagingDir);
  boost::system::error_code error;
  // A bare relative name such as "stage" has no parent path, so the current directory is checked
  // instead.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error)) {
    LOG_MSG(Debug, LogSystem::MakeFormat("The staging directory's folder %s does not exist; its "
                                         "lock is not taken") %
                       folder);
    lock.state_ = State::NotNeeded;
    return lock;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point nextLog = start;
  bool waiting = false;
  for (;;) {
    const Platform::FileLockResult result =
        Platform::LockFileExclusively(file.c_str(), &lock.lock_, &lock.problem_);
    const Clock::time_point now = Clock::now();
    lock.waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    if (result == Platform::FileLockResult::Locked) {
      if (waiting) {
        LOG_MSG(Message, LogSystem::MakeFormat("The other watchdog has left %s after %s seconds") %
                             stagingDir % WholeSeconds(now - start));
      }
      LOG_MSG(Debug, LogSystem::MakeFormat("Staging directory lock %s acquired") % file);
      lock.state_ = State::Held;
      return lock;
    }
    if (result == Platform::FileLockResult::Failed) {
      lock.state_ = State::Failed;
      return lock;
    }
    // Tested only after an attempt, so a deadline already past still gets one try.
    if (now >= deadline) {
      lock.state_ = State::Busy;
      return lock;
    }
    if (!waiting) {
      LOG_MSG(Message, LogSystem::MakeFormat("Another watchdog is working on %s; waiting for it "
                                             "(%s seconds left)") %
                           stagingDir % WholeSeconds(deadline - now));
      waiting = true;
      nextLog = now + kWaitLogInterval;
    } else if (now >= nextLog) {
      LOG_MSG(Message, LogSystem::MakeFormat("Still waiting for the other watchdog working on %s") %
                           stagingDir);
      nextLog = now + kWaitLogInterval;
    }
    // The deadline is still ahead here, so the sleep is positive. With 30 ms left it sleeps 30 ms,
    // not 100, then tries once more.
    std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, deadline - now));
  }
}

}  // namespace Process
