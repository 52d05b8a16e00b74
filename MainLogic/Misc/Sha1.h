// SHA-1 digests of byte sequences, as the checksum text of the patch system.
#pragma once

#include <string>

#include <boost/uuid/detail/sha1.hpp>

// Accumulates bytes and gives their SHA-1 digest as 40 lower-case
// hexadecimal digits (each 32-bit word of the digest in big-endian byte
// order, the standard text form of a SHA-1 digest).
class Sha1 {
 public:
  Sha1() = default;

  // Feeds `size` bytes from `data`. Feeding bytes after GetResult() is a
  // programming error: the check "result.empty()" fails and the process ends
  // in the assertion report.
  void ProcessBytes(const void* data, unsigned int size);

  // The checksum text of every byte fed so far. The first call finishes the
  // digest; later calls return the same text.
  const std::string& GetResult();

 private:
  boost::uuids::detail::sha1 accumulator;
  std::string result;
};
