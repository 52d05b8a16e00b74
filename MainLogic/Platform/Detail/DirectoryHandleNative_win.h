// What an open DirectoryHandle holds on Windows, shared inside this layer
// with the services that work relative to it: the directory's path, as the
// system has no open relative to a handle that this layer uses. Windows
// only.
#pragma once

#include <string>

#include "../DirectoryHandle.h"

namespace Platform {

struct DirectoryHandle::Native {
  std::wstring path;
};

}  // namespace Platform
