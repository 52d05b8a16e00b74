// What a mutex handle does alike on every system: its ownership. Close,
// which gives the mutex and its handle back to the system, is the
// platform's.
#include "NamedMutex.h"

#include <utility>

namespace Platform {

MutexHandle::~MutexHandle() { Close(); }

MutexHandle::MutexHandle(MutexHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

MutexHandle& MutexHandle::operator=(MutexHandle&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

}  // namespace Platform
