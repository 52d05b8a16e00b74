// The owner of a Win32 kernel object handle, for the *_win.cpp files of this
// layer and their tests (nothing above the layer sees a handle). Every handle the layer opens is
// held by one, so that each path out of a function, an early error return included, closes it.
#pragma once

#include <windows.h>

#include "ScopedGeneric.h"

namespace Platform {

struct HandleTraits {
  using Value = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  // The API answers "no handle" with either of two values.
  static bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Free(HANDLE handle) {
    const DWORD savedError = GetLastError();
    CloseHandle(handle);
    SetLastError(savedError);
  }
};

// Owns one handle (or none: null or INVALID_HANDLE_VALUE) and closes it at
// destruction. Move-only.
using ScopedHandle = ScopedGeneric<HandleTraits>;

}  // namespace Platform
