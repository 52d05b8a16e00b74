// The character type of the operating system's own path texts.
//
// Every service of this layer that takes a path takes it as a NUL-terminated
// text of PathChar, exactly as boost::filesystem::path::c_str() hands it out:
// UTF-16 on Windows, the byte string of the file system (UTF-8 here) on POSIX.
#pragma once

namespace Platform {

#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

// The two ways systems spell paths. POSIX: "/" alone separates, and a path
// that starts with it is absolute. Windows: "\" and "/" both separate, and
// a path may start with a drive ("C:"), a root ("\"), both, a server and
// share ("\\server\share") or a device prefix ("\\?\", "\\.\").
// Rules on path texts take the spelling as an argument, so that both are
// tested on every system.
enum class PathSpelling { Posix, Windows };

// The spelling of this system's paths.
#ifdef _WIN32
inline constexpr PathSpelling kNativePathSpelling = PathSpelling::Windows;
#else
inline constexpr PathSpelling kNativePathSpelling = PathSpelling::Posix;
#endif

}  // namespace Platform
