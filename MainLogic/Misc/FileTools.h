// Small file operations: clearing the read-only attribute.
#pragma once

#include <boost/filesystem/path.hpp>

#include "MainLogic/Core/Exceptions.h"

namespace FileTools {

// Clears the read-only attribute of `file` (a file or a directory) when it is
// set; every other attribute stays as it is, and a file without the attribute
// is not touched. Throws FileTools::RemoveReadOnlyError with the message
// "GetFileAttributes error: %s" or "SetFileAttributes error: %s", the
// placeholder holding the system error in its braced text form, when the
// attributes cannot be read or written; the attributes are then unchanged.
void RemoveReadOnlyAttribute(const boost::filesystem::path& file);

}  // namespace FileTools
