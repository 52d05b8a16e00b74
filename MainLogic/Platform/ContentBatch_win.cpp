#include <windows.h>

#include "ContentBatch.h"

namespace Platform {

// Windows reads each file alone (ContentReader): there is no batch here.
struct ContentBatch::Native {};

template <>
void HeapTraits<ContentBatch::Native>::Free(ContentBatch::Native* native) {
  delete native;
}

bool ContentBatch::Available() {
  tried_ = true;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool ContentBatch::Run(File* files, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) files[i].got = -1;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

}  // namespace Platform
