// Reading many small files with few calls into the system.
//
// The update's check reads every staged file. For a file of a few hundred
// bytes, the open, read and close cost far more than the bytes: each is a
// call into the kernel, and on a virtual machine each call is slow in its
// own right. Where the system can take a whole batch of such calls at once
// (io_uring on Linux), a batch of files is opened, read and closed with one
// call; elsewhere (Windows, a kernel without it, a sandbox that forbids it)
// Available() is false and the caller reads each file with ContentReader.
//
// A batch is a fast path, never the judge: a file it could not read in one
// piece is left for the caller, which reads it alone and finds out why.
#pragma once

#include <cstddef>

#include "NativePath.h"
#include "ScopedGeneric.h"

namespace Platform {

class DirectoryHandle;

// One batch reader serves many batches, one thread at a time. Move-only.
class ContentBatch {
 public:
  // The most files one Run reads.
  static constexpr std::size_t kMostFiles = 64;

  // One file of a batch: where it is, where its content goes, and what
  // reading it gave.
  struct File {
    const DirectoryHandle* folder = nullptr;
    const PathChar* name = nullptr;  // one path element, NUL-terminated
    void* buffer = nullptr;
    // A file without room (0) is left out of the batch: a caller keeps it
    // in its place, to read it alone.
    std::size_t capacity = 0;
    // After Run: the bytes one read of the file gave (at most `capacity`),
    // or -1 when it could not be opened or read that way (a link, a
    // folder, a file that is gone, no permission, any failure).
    long long got = -1;
  };

  // Whether this system reads a batch with one call. Sets the batch up the
  // first time it is asked (a kernel queue of its own, closed with the
  // object, never inherited by a program started meanwhile); false for good
  // when that fails.
  bool Available();

  // Opens each of `files` (at most kMostFiles) in its folder as
  // ContentReader::OpenIn does (no link followed in the name, never waiting
  // on a pipe), reads it once into its buffer and closes it, setting `got`.
  // The open does not look at what it opened: a folder fails the read, but
  // a pipe that a writer feeds reads as a file would, so the caller batches
  // only what a listing showed as files. A read of a regular file on Linux
  // comes short only at the file's end, so a `got` below `capacity` is the
  // whole file. False when the batch could not be run at all: then every
  // `got` is -1. Requires Available().
  bool Run(File* files, std::size_t count);

 private:
  struct Native;
  friend struct HeapTraits<Native>;
  ScopedGeneric<HeapTraits<Native>> native_;
  bool tried_ = false;
};

}  // namespace Platform
