// The checks of staged files, run on helper threads while the caller goes on
// through the tree: a check of many small files waits on the system for
// each open, status, read and close, and a machine with more than one core
// can wait for several files at once.
//
// Each check carries its place in the order the caller would have run them
// in (the index of the manifest entry it checks). What the caller learns is
// what running them one after another and stopping at the first failure
// would have told it: the failure with the lowest place, whichever thread
// met it first. Checks after a failure that is known already are skipped.
//
// What is queued at any time is bounded (a few batches a helper), so that
// the memory the checks take does not grow with the number of files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Verify/StagedFileReader.h"

namespace Verify {

// One file to check: its open folder, its name there, its place and the
// size it should have.
struct StagedFileJob {
  std::shared_ptr<const Platform::DirectoryHandle> folder;
  boost::filesystem::path::string_type name;
  std::size_t place = 0;
  std::uint64_t expectedSize = 0;
};

class StagedFileChecks {
 public:
  // Runs `check` for each job added, on the caller's thread or a helper's,
  // with a reader of that thread; a check fails by throwing. With `helpers`
  // 0 every check runs on the caller's thread, inside Add. With
  // `readAhead`, the content of the small files of each batch of jobs is
  // read ahead together (StagedFileReader::ReadAhead) before their checks
  // run: for checks that read every file's content.
  using Check = std::function<void(StagedFileReader& reader, const StagedFileJob& job)>;
  StagedFileChecks(Check check, unsigned helpers, bool readAhead);

  // Stops the helpers (what is still queued is dropped) and waits for them.
  ~StagedFileChecks();
  StagedFileChecks(const StagedFileChecks&) = delete;
  StagedFileChecks& operator=(const StagedFileChecks&) = delete;

  // Adds a check. Jobs must be added in ascending order of place. The caller
  // runs a batch itself when the helpers are behind.
  void Add(StagedFileJob job);

  // Waits until every check added has run (the caller helps), then throws
  // the failure with the lowest place, if any. The caller calls it before it
  // reports a failure of its own, which comes after every check added.
  void Finish();

  // The helpers for a machine with `cores` cores: one core is the caller's.
  static unsigned HelpersFor(unsigned cores);

 private:
  using Batch = std::vector<StagedFileJob>;
  void Submit();
  void RunBatch(StagedFileReader& reader, const Batch& batch);
  void HelperLoop();

  Check check_;
  bool readAhead_;
  StagedFileReader ownReader_;
  Batch filling_;
  std::size_t maxQueued_;

  std::mutex mutex_;
  std::condition_variable workOrStop_;
  std::condition_variable idle_;
  std::deque<Batch> queued_;
  std::size_t running_ = 0;  // batches helpers are running
  bool stopping_ = false;
  // The lowest place that failed, written under the lock, read without it
  // before each check.
  std::atomic<std::size_t> failedPlace_;
  std::exception_ptr failure_;

  std::vector<std::thread> helpers_;
};

}  // namespace Verify
