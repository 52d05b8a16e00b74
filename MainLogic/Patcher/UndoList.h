// The list of changes that the undo journal puts back after a failure: one
// small record per change, appended in order and read back last first.
//
// An update of a hundred thousand files makes as many records (a few
// megabytes); the list keeps only its newest chunk in memory and writes
// each full chunk to a file of its own, so that the memory of a finalize
// does not grow with the size of the update. The file is a scratch copy for
// this process alone: it is not synced, and nothing but a rollback by the
// same run reads it. Writing it never fails an update: when a chunk can't be
// written, the list keeps that chunk and every later record in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace PatchSystem {

class UndoList {
 public:
  struct Entry {
    std::uint8_t kind;
    std::uint32_t index;
    boost::filesystem::path::string_type name;
  };

  // A list that writes its full chunks of about `chunkBytes` to
  // `spillFile` (created, or truncated, when the first chunk is written).
  explicit UndoList(boost::filesystem::path spillFile,
                    std::size_t chunkBytes = std::size_t{64} * 1024);

  UndoList(const UndoList&) = delete;
  UndoList& operator=(const UndoList&) = delete;

  // Appends a record. Throws nothing but std::bad_alloc.
  void Append(std::uint8_t kind, std::uint32_t index,
              const boost::filesystem::path::string_type& name);

  // How many records the list holds.
  std::size_t Size() const { return size_; }

  // Calls `visit` for each record, the last first, until it returns false.
  // Throws IoError "Can't read back %s" when a written chunk can't be read.
  void VisitLastFirst(const std::function<bool(const Entry&)>& visit) const;

  // Empties the list and removes the spill file, if one was written.
  // Failures to remove it are ignored: it lies in a directory that goes
  // with the staged patch.
  void Clear();

 private:
  void Spill();

  boost::filesystem::path spillFile_;
  std::size_t chunkBytes_;
  std::size_t size_ = 0;
  // The records not written to the file, in order.
  std::string pending_;
  // Where each chunk written to the file ends; chunk i starts where chunk
  // i - 1 ends.
  std::vector<std::uint64_t> chunkEnds_;
  // Set once a chunk could not be written: everything stays in memory.
  bool spillFailed_ = false;
};

}  // namespace PatchSystem
