// The owners of Win32 kernel object handles and search handles, for the *_win.cpp files of this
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

struct FindTraits {
  using Value = HANDLE;
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE find) { return find != INVALID_HANDLE_VALUE && find != nullptr; }
  static void Free(HANDLE find) {
    const DWORD savedError = GetLastError();
    FindClose(find);
    SetLastError(savedError);
  }
};

// Owns one search handle of FindFirstFileExW (or none), which FindClose
// gives back rather than CloseHandle. Move-only.
using ScopedFind = ScopedGeneric<FindTraits>;

}  // namespace Platform
