#include "MainLogic/Verify/StagedFileReader.h"

#include <algorithm>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/LastError.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace Verify {

namespace {

// Large enough that the library's digest, not the calls, sets the pace.
constexpr std::size_t kReadBlock = 1 << 20;

// Fewer files than this are read one by one: setting up a batch would cost
// more than it saves (an update of one file pays nothing for batches).
constexpr std::size_t kFewestAhead = 8;
// Larger files are read alone: the bytes, not the calls, set their pace. A
// batch's buffer stays below a megabyte a thread.
constexpr std::uint64_t kLargestAhead = 16 * 1024 - 1;

}  // namespace

StagedFileReader::StagedFileReader() : digest_(Digest::Algorithm::Sha256) {}

const StagedFileReader::Result& StagedFileReader::Read(const fs::path& file,
                                                       const std::uint64_t* expectedSize,
                                                       bool readContent) {
  Platform::ClearLastError();
  if (!Take(reader_.Open(file.c_str()), expectedSize, readContent)) Fail(file);
  return result_;
}

void StagedFileReader::ReadAhead(const Upcoming* files, std::size_t count) {
  aheadCount_ = 0;
  aheadNext_ = 0;
  if (count < kFewestAhead || count > kMostAhead || !batch_.Available()) return;
  std::size_t room = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // One byte more than expected: a file that has more shows it.
    if (files[i].expectedSize <= kLargestAhead) room += files[i].expectedSize + 1;
  }
  try {
    if (aheadBuffer_.size() < room) aheadBuffer_.resize(room);
  } catch (...) {
    return;
  }
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Platform::ContentBatch::File& file = ahead_[i];
    file = Platform::ContentBatch::File();
    file.folder = files[i].folder;
    file.name = files[i].name;
    // A large file keeps its place without room: it is read alone, later,
    // and the files after it are still taken from the batch.
    if (files[i].expectedSize > kLargestAhead) continue;
    file.buffer = aheadBuffer_.data() + offset;
    file.capacity = static_cast<std::size_t>(files[i].expectedSize) + 1;
    offset += file.capacity;
  }
  if (batch_.Run(ahead_.data(), count)) aheadCount_ = count;
}

bool StagedFileReader::TakeAhead(const Platform::DirectoryHandle& folder,
                                 const Platform::PathChar* name, const std::uint64_t* expectedSize,
                                 bool readContent) {
  if (aheadNext_ == aheadCount_) return false;
  const Platform::ContentBatch::File& file = ahead_[aheadNext_++];
  if (file.folder != &folder || file.name != name) {
    aheadCount_ = 0;
    aheadNext_ = 0;
    return false;
  }
  // Taken only when one read gave the whole file: an empty file reads as
  // an empty pipe would, and a full buffer means more is there. Anything
  // else (a link, a folder, a failure) is read again alone, which tells
  // what it is.
  if (!readContent || expectedSize == nullptr || file.got <= 0 ||
      static_cast<std::size_t>(file.got) >= file.capacity) {
    return false;
  }
  const auto got = static_cast<std::size_t>(file.got);
  result_.isFile = true;
  result_.size = got;
  result_.hashed = false;
  if (got != *expectedSize) return true;
  digest_.Restart();
  digest_.Update(file.buffer, got);
  FinishDigest();
  return true;
}

void StagedFileReader::FinishDigest() {
  Digest::Bytes bytes{};
  const std::size_t digestLength = digest_.FinishInto(&bytes);
  LOG_ASSERT(digestLength * 2 == sizeof(result_.sha256));
  HexDigits(bytes.data(), digestLength, result_.sha256);
  result_.hashed = true;
}

bool StagedFileReader::TakeIn(const Platform::DirectoryHandle& folder,
                              const Platform::PathChar* name, const std::uint64_t* expectedSize,
                              bool readContent) {
  if (TakeAhead(folder, name, expectedSize, readContent)) return true;
  Platform::ClearLastError();
  return Take(reader_.OpenIn(folder, name), expectedSize, readContent);
}

bool StagedFileReader::Take(Platform::ContentKind opened, const std::uint64_t* expectedSize,
                            bool readContent) {
  result_.isFile = false;
  result_.size = 0;
  result_.hashed = false;
  switch (opened) {
    case Platform::ContentKind::File:
      break;
    case Platform::ContentKind::Link:
    case Platform::ContentKind::Other:
      return true;
    case Platform::ContentKind::Failed:
      error_ = LastSystemError();
      opening_ = true;
      return false;
  }
  result_.isFile = true;
  const std::uint64_t size = reader_.Size();
  result_.size = size;
  if (!readContent || (expectedSize != nullptr && *expectedSize != size)) return true;
  // One byte more than the file holds: a file that fits is read in one
  // call, and one that grew since it was opened shows it.
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, kReadBlock));
  if (buffer_.size() < capacity) buffer_.resize(capacity);
  digest_.Restart();
  Platform::ClearLastError();
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    if (!reader_.Read(buffer_.data(), capacity, &got)) {
      error_ = LastSystemError();
      opening_ = false;
      return false;
    }
    if (got == 0) break;
    digest_.Update(buffer_.data(), got);
    total += got;
    // A read of a regular file that comes short has met its end: when that
    // end is the size the file was opened with, a last read would only say
    // so again.
    if (got < capacity && total == size) break;
  }
  // A file that changes while it is read is judged by what was read.
  result_.size = total;
  if (expectedSize != nullptr && *expectedSize != total) return true;
  FinishDigest();
  return true;
}

void StagedFileReader::Fail(const fs::path& path) const {
  BOOST_THROW_EXCEPTION(
      PatchSystem::FileReadError(MakeFormat(opening_ ? "The staged file %s can't be opened: %s"
                                                     : "The staged file %s can't be read: %s") %
                                 path % LogSystem::ErrorCodeText(error_))
      << SystemErrorInfo(error_) << SubjectPathInfo(path.string()));
}

}  // namespace Verify
