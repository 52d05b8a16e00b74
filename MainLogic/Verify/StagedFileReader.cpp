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

}  // namespace

StagedFileReader::StagedFileReader() : digest_(Digest::Algorithm::Sha256) {}

const StagedFileReader::Result& StagedFileReader::Read(const fs::path& file,
                                                       const std::uint64_t* expectedSize,
                                                       bool readContent) {
  Platform::ClearLastError();
  if (!Take(reader_.Open(file.c_str()), expectedSize, readContent)) Fail(file);
  return result_;
}

bool StagedFileReader::TakeIn(const Platform::DirectoryHandle& folder,
                              const Platform::PathChar* name, const std::uint64_t* expectedSize,
                              bool readContent) {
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
  Digest::Bytes bytes{};
  const std::size_t length = digest_.FinishInto(&bytes);
  LOG_ASSERT(length * 2 == sizeof(result_.sha256));
  HexDigits(bytes.data(), length, result_.sha256);
  result_.hashed = true;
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
