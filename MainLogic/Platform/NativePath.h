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

}  // namespace Platform
