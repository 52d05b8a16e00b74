/*
 * Keeps a growing list of records in memory, moves it to a file in chunks, and walks it back
 * newest first. Append packs records into pending_; once that reaches chunkBytes_, Spill adds it
 * to the file as one chunk and notes in chunkEnds_ where the chunk ends. VisitLastFirst reads
 * pending_ first, then the chunks from last to first. The chunk ends live in memory alone, so the
 * file can't be split into chunks without the object that wrote it.
 */
#include "MainLogic/Patcher/UndoList.h"

#include <cstring>
#include <fstream>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"

namespace fs = boost::filesystem;

namespace PatchSystem {

namespace {

using CharType = fs::path::value_type;

// A record: its kind (1 byte), its index and the length of its name in
// characters (4 bytes each, in this machine's order), then the name's
// characters.
constexpr std::size_t kHeaderBytes = 1 + 4 + 4;

template <class T>
void Put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
T Take(const char*& in) {
  T value;
  // Copied rather than read through a cast pointer, since the fields are packed: the index starts
  // at byte 1 of a record and is not aligned.
  std::memcpy(&value, in, sizeof value);
  in += sizeof value;
  return value;
}

// The records of one chunk, in order.
std::vector<UndoList::Entry> Parse(const std::string& chunk) {
  std::vector<UndoList::Entry> entries;
  const char* in = chunk.data();
  const char* const end = in + chunk.size();
  while (end - in >= static_cast<std::ptrdiff_t>(kHeaderBytes)) {
    UndoList::Entry entry;
    entry.kind = Take<std::uint8_t>(in);
    entry.index = Take<std::uint32_t>(in);
    const auto length = Take<std::uint32_t>(in);
    entry.name.resize(length);
    std::memcpy(&entry.name[0], in, length * sizeof(CharType));
    in += length * sizeof(CharType);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

UndoList::UndoList(fs::path spillFile, std::size_t chunkBytes)
    : spillFile_(std::move(spillFile)), chunkBytes_(chunkBytes) {}

void UndoList::Append(std::uint8_t kind, std::uint32_t index, const fs::path::string_type& name) {
  LOG_ASSERT(name.size() <= UINT32_MAX);
  Put(pending_, kind);
  Put(pending_, index);
  Put(pending_, static_cast<std::uint32_t>(name.size()));
  pending_.append(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(CharType));
  ++size_;
  // Checked only after a whole record is in, so a chunk never ends inside one and Parse can read
  // each chunk alone.
  if (!spillFailed_ && pending_.size() >= chunkBytes_) Spill();
}

void UndoList::Spill() {
  const bool first = chunkEnds_.empty();
  boost::system::error_code error;
  if (first) fs::create_directories(spillFile_.parent_path(), error);
  if (error) {
    spillFailed_ = true;
    return;
  }
  std::ofstream file = FileStreams::OpenForWriting(
      spillFile_, std::ios::binary | (first ? std::ios::trunc : std::ios::app));
  file.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  file.close();
  // pending_ is kept, and later records stay in memory too. Bytes a failed write left in the file
  // lie past the last noted end and are never read.
  if (file.fail()) {
    spillFailed_ = true;
    return;
  }
  // Chunks of 100 and 120 bytes give the ends 100 and 220; the second is read back as 120 bytes
  // from offset 100.
  chunkEnds_.push_back((first ? 0 : chunkEnds_.back()) + pending_.size());
  pending_.clear();
}

void UndoList::VisitLastFirst(const std::function<bool(const Entry&)>& visit) const {
  const auto visitChunk = [&](const std::string& chunk) {
    const std::vector<Entry> entries = Parse(chunk);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!visit(*it)) return false;
    }
    return true;
  };
  if (!visitChunk(pending_) || chunkEnds_.empty()) return;
  std::ifstream file = FileStreams::OpenForReading(spillFile_, std::ios::binary);
  std::string chunk;
  for (std::size_t i = chunkEnds_.size(); i > 0; --i) {
    const std::uint64_t begin = i > 1 ? chunkEnds_[i - 2] : 0;
    chunk.resize(static_cast<std::size_t>(chunkEnds_[i - 1] - begin));
    file.seekg(static_cast<std::streamoff>(begin));
    file.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    if (!file) {
      BOOST_THROW_EXCEPTION(IoError(LogSystem::MakeFormat("Can't read back %s") % spillFile_));
    }
    if (!visitChunk(chunk)) return;
  }
}

void UndoList::Clear() {
  pending_.clear();
  pending_.shrink_to_fit();
  // With no chunk ends the next Spill truncates the file, so a failed removal below does no harm.
  chunkEnds_.clear();
  size_ = 0;
  spillFailed_ = false;
  boost::system::error_code ignored;
  fs::remove(spillFile_, ignored);
}

}  // namespace PatchSystem
