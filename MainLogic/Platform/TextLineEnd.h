// The line end that a text-mode stream writes on this platform.
//
// A file whose bytes must be counted (one of a fixed size, say) is built
// with these line ends and written in binary mode: it is then what the
// platform's text mode would have written, byte for byte.
#pragma once

namespace Platform {

// "\r\n" on Windows, "\n" elsewhere.
#ifdef _WIN32
inline constexpr char kTextLineEnd[] = "\r\n";
#else
inline constexpr char kTextLineEnd[] = "\n";
#endif

}  // namespace Platform
