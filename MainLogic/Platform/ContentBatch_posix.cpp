#include <fcntl.h>
#include <liburing.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>

#include "ContentBatch.h"
#include "Detail/DirectoryHandleNative_posix.h"

namespace Platform {

struct ContentBatch::Native {
  io_uring ring{};
};

template <>
void HeapTraits<ContentBatch::Native>::Free(ContentBatch::Native* native) {
  const int savedErrno = errno;
  io_uring_queue_exit(&native->ring);
  delete native;
  errno = savedErrno;
}

namespace {

// As ContentReader opens a file: no link followed, never waiting on a pipe.
// Without O_CLOEXEC, which the kernel refuses here: a file opened into the
// ring's own table never enters the process's descriptors, so a program
// started meanwhile can't inherit it.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Each file takes three entries of the queue: its open, read and close. The
// open puts the file into the slot of the ring's file table that has the
// file's index, where the read and the close find it.
enum Step : unsigned { kOpen, kRead, kClose, kSteps };

}  // namespace

bool ContentBatch::Available() {
  if (tried_) return native_.Valid();
  tried_ = true;
  auto native = std::make_unique<Native>();
  io_uring_params params{};
  // Every entry is submitted even after one that the kernel refuses as it
  // takes it: otherwise the rest would stay queued, to run with the next
  // batch under this batch's numbers.
  params.flags = IORING_SETUP_SUBMIT_ALL;
  const int created = io_uring_queue_init_params(kMostFiles * kSteps, &native->ring, &params);
  if (created < 0) {
    errno = -created;
    return false;
  }
  native_.Reset(native.release());
  const int registered = io_uring_register_files_sparse(&native_.Get()->ring, kMostFiles);
  if (registered < 0) {
    native_.Reset();
    errno = -registered;
    return false;
  }
  return true;
}

bool ContentBatch::Run(File* files, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) files[i].got = -1;
  if (!native_.Valid() || count > kMostFiles) {
    errno = native_.Valid() ? EINVAL : ENOSYS;
    return false;
  }
  io_uring* ring = &native_.Get()->ring;
  unsigned queued = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const File& file = files[i];
    if (file.folder == nullptr || !file.folder->IsOpen() || file.capacity == 0 ||
        file.capacity > UINT_MAX) {
      continue;
    }
    const int dir = file.folder->native_.Get()->fd.Get();
    const auto slot = static_cast<unsigned>(i);
    // The ring has room for a whole batch: no entry can be missing.
    io_uring_sqe* open = io_uring_get_sqe(ring);
    io_uring_prep_openat_direct(open, dir, file.name, kOpenFlags, 0, slot);
    // A failed open cancels the read and the close: the slot may still hold
    // a file an earlier batch left, which must not be read as this one.
    open->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(open, i * kSteps + kOpen);
    io_uring_sqe* read = io_uring_get_sqe(ring);
    io_uring_prep_read(read, static_cast<int>(slot), file.buffer,
                       static_cast<unsigned>(file.capacity), 0);
    // A failed read still closes the file.
    read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(read, i * kSteps + kRead);
    io_uring_sqe* close = io_uring_get_sqe(ring);
    io_uring_prep_close_direct(close, slot);
    io_uring_sqe_set_data64(close, i * kSteps + kClose);
    queued += kSteps;
  }
  if (queued == 0) return true;
  // The files of the page cache are opened, read and closed inside this one
  // call; the completions are then waiting in the ring, read without
  // another.
  const int submitted = io_uring_submit(ring);
  if (submitted < 0) {
    // Nothing was taken, and what stays queued must never run later.
    native_.Reset();
    errno = -submitted;
    return false;
  }
  // Every entry taken ends in one completion, also those a failed link
  // cancelled; until all have come, the kernel may still write into the
  // buffers.
  unsigned seen = 0;
  int waitError = 0;
  while (seen < static_cast<unsigned>(submitted)) {
    io_uring_cqe* completion = nullptr;
    const int waited = io_uring_wait_cqe(ring, &completion);
    if (waited == -EINTR) continue;
    if (waited < 0) {
      waitError = -waited;
      break;
    }
    unsigned head = 0;
    unsigned taken = 0;
    io_uring_for_each_cqe(ring, head, completion) {
      ++taken;
      const std::uint64_t data = io_uring_cqe_get_data64(completion);
      if (data % kSteps == kRead && completion->res >= 0) {
        files[data / kSteps].got = completion->res;
      }
    }
    io_uring_cq_advance(ring, taken);
    seen += taken;
  }
  if (waitError != 0 || seen < queued) {
    // A ring that lost track of its entries is not used again; closing it
    // cancels whatever it still holds.
    native_.Reset();
    for (std::size_t i = 0; i < count; ++i) files[i].got = -1;
    errno = waitError != 0 ? waitError : EIO;
    return false;
  }
  return true;
}

}  // namespace Platform
