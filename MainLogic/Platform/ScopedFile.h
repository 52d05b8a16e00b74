// The owner of a C stream (std::FILE*) that this layer opens for its
// callers, so that no caller has to remember fclose.
#pragma once

#include <cstdio>
#include <memory>

namespace Platform {

struct FileCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// Owns one stream (or none) and closes it at destruction. Move-only; compares
// equal to nullptr when it holds none.
using ScopedFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace Platform
