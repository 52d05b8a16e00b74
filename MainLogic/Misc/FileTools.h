// Small file operations: clearing the read-only attribute and opening a file
// for appending (the test of whether a running process holds an executable).
#pragma once

#include <cstdio>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Platform/ScopedFile.h"

namespace FileTools {

// Clears the read-only attribute of `file` (a file or a directory) when it is
// set; every other attribute stays as it is, and a file without the attribute
// is not touched. Throws FileTools::RemoveReadOnlyError with the message
// "GetFileAttributes error: %s" or "SetFileAttributes error: %s", the
// placeholder holding the system error in its braced text form, when the
// attributes cannot be read or written; the attributes are then unchanged.
void RemoveReadOnlyAttribute(const boost::filesystem::path& file);

// Opens `file` for appending in binary mode with a handle that child
// processes do not inherit. Returns the stream, or null when the open fails
// for any reason (the reason is left in the thread's last error). The stream is
// closed with its owner. A missing file is created empty, so test
// for existence first when only testing the file.
Platform::ScopedFile OpenForAppend(const boost::filesystem::path& file);

}  // namespace FileTools
