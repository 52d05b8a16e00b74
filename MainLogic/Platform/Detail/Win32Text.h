// The one UTF-8 <-> UTF-16 conversion pair of the Win32 files of this layer,
// and the one way they look up an optional kernel32 function. Windows only.
//
// The conversions are strict: text that is not valid in its encoding (bytes
// that are no UTF-8, a lone surrogate in UTF-16) is refused with
// ERROR_NO_UNICODE_TRANSLATION in the last error, never replaced. A
// replacement character would silently turn a name into another one (two
// mutex names, a program path, a file name would meet in one), so a caller
// that only shows a text decides itself what to show instead.
// (MainLogic/Misc/Conversions, outside this layer, keeps its own converters
// for the code that works with Boost and Qt.)
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace Platform {
namespace Detail {

// The UTF-16 form of `text`; false with the reason in the last error and
// `*wide` empty.
inline bool WideFromUtf8(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->assign(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          &(*wide)[0], length) == length) {
    return true;
  }
  wide->clear();
  return false;
}

// The UTF-8 form of the `length` characters at `text`; false with the
// reason in the last error and `*narrow` empty.
inline bool Utf8FromWide(const wchar_t* text, std::size_t length, std::string* narrow) {
  narrow->clear();
  if (length == 0) return true;
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text,
                                       static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  narrow->assign(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length),
                          &(*narrow)[0], size, nullptr, nullptr) == size) {
    return true;
  }
  narrow->clear();
  return false;
}

// A function of kernel32 by name, as `Function` (a pointer type); null when
// this Windows lacks it.
template <typename Function>
Function KernelFunction(const char* name) {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  // Through the generic function pointer type, which converts to any
  // other without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, name)));
}

}  // namespace Detail
}  // namespace Platform
