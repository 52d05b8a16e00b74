// What a watch does alike on every system: its ownership of the handles.
// Close, which gives each handle back to the system, is the platform's.
#include "ProcessWatch.h"

#include <utility>

namespace Platform {

ProcessWatch::~ProcessWatch() { Close(); }

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : handles_(std::move(other.handles_)), endSeen_(other.endSeen_) {
  other.handles_.clear();
}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    Close();
    handles_ = std::move(other.handles_);
    other.handles_.clear();
    endSeen_ = other.endSeen_;
  }
  return *this;
}

}  // namespace Platform
