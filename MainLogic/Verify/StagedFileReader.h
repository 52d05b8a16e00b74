// Reading staged files one after another, each once and without following a
// link, for its size and SHA-256 digest: one digest context, one buffer and
// one open file at a time serve a whole update, so that an update of many
// small files costs the system calls that reading them takes and little
// besides. Where the system allows it, a batch of small files is read ahead
// with one call (Platform::ContentBatch), which on a virtual machine, where
// every call is slow, makes the check of such an update several times
// faster.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Platform/ContentBatch.h"
#include "MainLogic/Platform/ContentReader.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "MainLogic/Platform/NativePath.h"
#include "MainLogic/Verify/Digest.h"

namespace Verify {

class StagedFileReader {
 public:
  // What reading one file found. Valid until the next read.
  struct Result {
    // False: a link or something else than a file stands there.
    bool isFile = false;
    std::uint64_t size = 0;
    // Whether the content was read; then `sha256` holds its digest as 64
    // lower-case hexadecimal digits (no NUL).
    bool hashed = false;
    char sha256[64] = {};
  };

  // Throws PatchSystem::PatchSystemError when the digest can't be started.
  StagedFileReader();

  // Reads the file `name` of the open folder `folder`; `path`, its full
  // path, only names it in errors. When `expectedSize` is given and the
  // file's size differs, or `readContent` is false, the content is not read.
  // Throws PatchSystem::FileReadError naming `path` when it can't be opened
  // or read. `path` is called only then, so that a caller that walks many
  // files builds no path for the files that read.
  template <class PathOf>
  const Result& ReadIn(const Platform::DirectoryHandle& folder, const Platform::PathChar* name,
                       const PathOf& path, const std::uint64_t* expectedSize, bool readContent) {
    if (!TakeIn(folder, name, expectedSize, readContent)) Fail(path());
    return result_;
  }

  // The same for the file at `file`.
  const Result& Read(const boost::filesystem::path& file, const std::uint64_t* expectedSize,
                     bool readContent);

  // A file that the reads to come will ask for, and the size it should have.
  struct Upcoming {
    const Platform::DirectoryHandle* folder = nullptr;
    const Platform::PathChar* name = nullptr;
    std::uint64_t expectedSize = 0;
  };

  // Reads the content of the small files among `files` (at most
  // kMostAhead) together, with few calls into the system where it can. The
  // calls to ReadIn that follow, for the same folders and name pointers in
  // this order, then take what was read, and read the others as always.
  // What was read ahead is dropped at the first call that asks for
  // something else. Never throws: what can't be read ahead is read later.
  void ReadAhead(const Upcoming* files, std::size_t count);
  static constexpr std::size_t kMostAhead = Platform::ContentBatch::kMostFiles;

 private:
  // Takes the next file read ahead when it is `name` in `folder` and was
  // read whole; false to read it as always.
  bool TakeAhead(const Platform::DirectoryHandle& folder, const Platform::PathChar* name,
                 const std::uint64_t* expectedSize, bool readContent);
  // Ends the digest of the file read into the result.
  void FinishDigest();

  // Reads the file the reader opened with the outcome `opened`. False when
  // it failed, with the reason in `error_`.
  bool Take(Platform::ContentKind opened, const std::uint64_t* expectedSize, bool readContent);
  bool TakeIn(const Platform::DirectoryHandle& folder, const Platform::PathChar* name,
              const std::uint64_t* expectedSize, bool readContent);
  [[noreturn]] void Fail(const boost::filesystem::path& path) const;

  Platform::ContentReader reader_;
  Digest digest_;
  std::vector<unsigned char> buffer_;
  Result result_;
  Platform::ContentBatch batch_;
  std::array<Platform::ContentBatch::File, kMostAhead> ahead_{};
  std::vector<unsigned char> aheadBuffer_;
  std::size_t aheadCount_ = 0;
  std::size_t aheadNext_ = 0;
  bool opening_ = false;  // whether what failed was the open
  boost::system::error_code error_;
};

}  // namespace Verify
