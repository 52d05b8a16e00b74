#include "MainLogic/Verify/StagedFileChecks.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace Verify {

namespace {

// Jobs handed over at once: enough that the lock is taken rarely, few enough
// that the helpers share the work of a small update; as many as a reader
// reads ahead together.
constexpr std::size_t kBatchSize = StagedFileReader::kMostAhead;
// Batches queued a helper before the caller runs its own.
constexpr std::size_t kQueuedPerHelper = 4;
// Beyond this many helpers the disk, not the cores, sets the pace.
constexpr unsigned kMostHelpers = 7;

}  // namespace

unsigned StagedFileChecks::HelpersFor(unsigned cores) {
  return cores <= 1 ? 0 : std::min(cores - 1, kMostHelpers);
}

StagedFileChecks::StagedFileChecks(Check check, unsigned helpers, bool readAhead)
    : check_(std::move(check)),
      readAhead_(readAhead),
      maxQueued_(helpers * kQueuedPerHelper),
      failedPlace_(std::numeric_limits<std::size_t>::max()) {
  filling_.reserve(kBatchSize);
  try {
    for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { HelperLoop(); });
  } catch (...) {
    // A helper the system would not start: those that did start do the
    // work, or the caller alone.
    maxQueued_ = helpers_.size() * kQueuedPerHelper;
  }
}

StagedFileChecks::~StagedFileChecks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queued_.clear();
  }
  workOrStop_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void StagedFileChecks::Add(StagedFileJob job) {
  filling_.push_back(std::move(job));
  if (filling_.size() == kBatchSize) Submit();
}

void StagedFileChecks::Submit() {
  if (filling_.empty()) return;
  Batch batch;
  batch.reserve(kBatchSize);
  std::swap(batch, filling_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.size() < maxQueued_) {
      queued_.push_back(std::move(batch));
      workOrStop_.notify_one();
      return;
    }
  }
  RunBatch(ownReader_, batch);
}

void StagedFileChecks::RunBatch(StagedFileReader& reader, const Batch& batch) {
  if (readAhead_ && batch.front().place < failedPlace_.load(std::memory_order_relaxed)) {
    std::array<StagedFileReader::Upcoming, kBatchSize> upcoming;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      upcoming[i] = {batch[i].folder.get(), batch[i].name.c_str(), batch[i].expectedSize};
    }
    reader.ReadAhead(upcoming.data(), batch.size());
  }
  for (const StagedFileJob& job : batch) {
    if (job.place > failedPlace_.load(std::memory_order_relaxed)) return;
    try {
      check_(reader, job);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (job.place < failedPlace_.load(std::memory_order_relaxed)) {
        failedPlace_.store(job.place, std::memory_order_relaxed);
        failure_ = std::current_exception();
      }
      return;
    }
  }
}

void StagedFileChecks::HelperLoop() {
  // A reader of its own: the digest context and buffer are the thread's.
  std::unique_ptr<StagedFileReader> reader;
  try {
    reader = std::make_unique<StagedFileReader>();
  } catch (...) {
    // Without a reader this helper takes no work; the others and the
    // caller do it.
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workOrStop_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    Batch batch = std::move(queued_.front());
    queued_.pop_front();
    ++running_;
    lock.unlock();
    RunBatch(*reader, batch);
    lock.lock();
    --running_;
    if (running_ == 0 && queued_.empty()) idle_.notify_all();
  }
}

void StagedFileChecks::Finish() {
  Submit();
  // The caller takes what is queued, rather than wait for it.
  for (;;) {
    Batch batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queued_.empty()) break;
      batch = std::move(queued_.front());
      queued_.pop_front();
    }
    RunBatch(ownReader_, batch);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0 && queued_.empty(); });
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace Verify
