// The owner of a Win32 kernel object handle, for the *_win.cpp files of this
// layer only. Every handle the layer opens is held by one, so that each path
// out of a function, an early error return included, closes it.
#pragma once

#include <windows.h>

#include <utility>

namespace Platform {

// Owns one handle (or none: null or INVALID_HANDLE_VALUE, the two "no
// handle" values the API returns) and closes it at destruction. Move-only.
// Closing keeps the thread's last error as it was: the error a caller is
// about to report is the one of the call that failed, never that of the
// clean-up after it.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  // Gives the handle up without closing it.
  HANDLE Release() { return std::exchange(handle_, nullptr); }

  // Closes the handle held, if any, and holds `handle` instead.
  void Reset(HANDLE handle = nullptr) {
    if (Valid() && handle_ != handle) {
      const DWORD savedError = GetLastError();
      CloseHandle(handle_);
      SetLastError(savedError);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace Platform
