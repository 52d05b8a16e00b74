/*
 * Computes the checksum texts of strings, links and files, and copies a file while hashing it, so
 * that the copy and its checksum come from one pass over the source. Strings and file blocks reach
 * the digest through Feed; a link yields its stored target text and no digest. Stream failures
 * leave ThrowStreamFailure as an IoError carrying the system error, and the public functions nest
 * that in their own error type. Nothing is shared between calls.
 */
#include "MainLogic/Patcher/PatchSystemTools.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <fstream>
#include <ios>
#include <memory>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/Sha1.h"
#include "MainLogic/Platform/LastError.h"

namespace fs = boost::filesystem;

using LogSystem::MakeFormat;

namespace PatchSystemTools {

namespace {

// Splits the input because the length is passed to ProcessBytes as an unsigned int. With a 64-bit
// size_t and a 32-bit unsigned int, 5 GiB goes in as 4294967295 and then 1073741825 bytes. A size
// of 0 feeds nothing.
void Feed(Sha1& sha1, const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned int chunk = static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX));
    sha1.ProcessBytes(data, chunk);
    data += chunk;
    size -= chunk;
  }
}

// Widens to size_t before multiplying, so the product is not computed in int: 2048 gives 2097152
// bytes, while 0 or a negative size gives 1024.
std::size_t BufferBytes(int bufferSizeKiB) {
  // A buffer of no bytes would read nothing, forever.
  return static_cast<std::size_t>(std::max(bufferSizeKiB, 1)) * 1024;
}

// Throws the cause of a failed stream operation on `file`, with the system
// error that the operation left behind.
[[noreturn]] void ThrowStreamFailure(const char* action, const fs::path& file) {
  // Fetched before the message is built, since formatting could overwrite the system's last error.
  const boost::system::error_code error = LastSystemError();
  BOOST_THROW_EXCEPTION(PatchSystem::IoError(MakeFormat("%s %s: %s") % action % file %
                                             LogSystem::ErrorCodeText(error))
                        << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
}

}  // namespace

std::string CalculateStringSHA1(const std::string& text) {
  try {
    Sha1 sha1;
    Feed(sha1, text.data(), text.size());
    return sha1.GetResult();
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::PatchSystemError("Error during Calculating CRC from string"));
  }
}

std::string CalculateSymlinkSHA1(const fs::path& link) {
  try {
    return fs::read_symlink(link).string();
  } catch (const PatchSystem::FileReadError&) {
    throw;
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::PatchSystemError("Error during calculating CRC of symlink"));
  }
}

std::string CalculateFileSHA1(const fs::path& file, int bufferSize) {
  const std::size_t buffer_size = BufferBytes(bufferSize);
  try {
    std::ifstream ifs = FileStreams::OpenForReading(file, std::ios::binary);
    LOG_ASSERT(ifs.rdbuf()->pubsetbuf(nullptr, buffer_size));
    if (ifs.fail()) {
      BOOST_THROW_EXCEPTION(PatchSystem::FileReadError("Can't calculate CRC: failed to open file"));
    }
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    Sha1 sha1;
    do {
      // Cleared before each read, so that a failure reports this read's error and not a stale one.
      Platform::ClearLastError();
      ifs.read(buffer.get(), static_cast<std::streamsize>(buffer_size));
      // The last block is usually short: the read then sets eof and fail, but gcount still tells
      // what arrived. With 2048 KiB blocks a 5000 KiB file is fed as 2048, 2048 and 904 KiB; an
      // empty file feeds nothing and gets the digest of no bytes.
      Feed(sha1, buffer.get(), static_cast<std::size_t>(ifs.gcount()));
    } while (ifs);
    // The last read stops at the end of the file; anything else is a read
    // error, and a checksum of part of the file must not pass for the whole.
    if (ifs.bad() || !ifs.eof()) ThrowStreamFailure("Can't read", file);
    return sha1.GetResult();
  } catch (const PatchSystem::FileReadError&) {
    throw;
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::PatchSystemError("Calculating CRC error"));
  }
}

std::string CopyFileWithSHA1(const fs::path& from, const fs::path& to, const int& bufferSize) {
  const std::size_t buffer_size = BufferBytes(bufferSize);
  try {
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    std::ifstream ifs = FileStreams::OpenForReading(from, std::ios::binary);
    LOG_ASSERT(ifs.rdbuf()->pubsetbuf(nullptr, buffer_size));
    // Comes before `to` is opened, because opening with trunc would already have emptied an
    // existing destination.
    if (ifs.fail()) BOOST_THROW_EXCEPTION(PatchSystem::FileReadError("Failed to copy file"));

    // Each output step is checked: an output that cannot be opened or
    // written (a full disk included) must not pass for a copy.
    Platform::ClearLastError();
    std::ofstream ofs = FileStreams::OpenForWriting(to, std::ios::binary | std::ios::trunc);
    LOG_ASSERT(ofs.rdbuf()->pubsetbuf(nullptr, buffer_size));
    if (ofs.fail()) ThrowStreamFailure("Can't open for writing", to);

    Sha1 sha1;
    do {
      Platform::ClearLastError();
      ifs.read(buffer.get(), static_cast<std::streamsize>(buffer_size));
      const std::streamsize count = ifs.gcount();
      Feed(sha1, buffer.get(), static_cast<std::size_t>(count));
      // The final read can bring no bytes, as when the file size is an exact multiple of the block
      // size or zero.
      if (count > 0) {
        Platform::ClearLastError();
        ofs.write(buffer.get(), count);
        if (ofs.fail()) ThrowStreamFailure("Can't write", to);
      }
    } while (ifs);
    if (ifs.bad() || !ifs.eof()) ThrowStreamFailure("Can't read", from);
    ifs.close();

    // Written data may still sit in the stream's buffer, so a full disk can show up only at the
    // flush or the close; the checksum is returned only after both succeed.
    Platform::ClearLastError();
    ofs.flush();
    if (ofs.fail()) ThrowStreamFailure("Can't write", to);
    Platform::ClearLastError();
    ofs.close();
    if (ofs.fail()) ThrowStreamFailure("Can't close", to);
    return sha1.GetResult();
  } catch (const PatchSystem::FileReadError&) {
    throw;
  } catch (...) {
    THROW_WITH_NESTED(PatchSystem::FileReadError("Failed to copy file"));
  }
}

}  // namespace PatchSystemTools
