// What a listing does alike on every system: its ownership of the handle.
// Close, which gives everything back to the system, is the platform's.
#include "DirectoryListing.h"

#include <utility>

namespace Platform {

DirectoryListing::~DirectoryListing() { Close(); }

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      pendingFirst_(std::exchange(other.pendingFirst_, false)),
      name_(std::exchange(other.name_, nullptr)),
      type_(other.type_),
      failed_(other.failed_) {}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    pendingFirst_ = std::exchange(other.pendingFirst_, false);
    name_ = std::exchange(other.name_, nullptr);
    type_ = other.type_;
    failed_ = other.failed_;
  }
  return *this;
}

}  // namespace Platform
