#include "MainLogic/Misc/Sha1.h"

#include <cstdio>

#include "MainLogic/Core/Log.h"

void Sha1::ProcessBytes(const void* data, unsigned int size) {
  LOG_ASSERT(result.empty());
  // The whole block in one call gives the same digest as feeding the bytes one
  // at a time, at a fraction of the cost.
  accumulator.process_bytes(data, size);
}

const std::string& Sha1::GetResult() {
  if (!result.empty()) return result;
  boost::uuids::detail::sha1::digest_type digest;
  accumulator.get_digest(digest);
  char text[5 * 8 + 1];
  for (std::size_t i = 0; i < 5; ++i) {
    // Each digest word is printed most significant byte first.
    std::snprintf(text + i * 8, 9, "%08x", static_cast<unsigned int>(digest[i]));
  }
  result.assign(text, std::size_t{5} * 8);
  return result;
}
