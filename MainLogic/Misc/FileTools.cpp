/*
 * Clears the read-only attribute by reading the attributes, masking out one bit and writing the
 * rest back. Both failure paths throw an exception that carries the system error and the path, so
 * callers can classify it without parsing the text.
 */
#include "MainLogic/Misc/FileTools.h"

#include <cstdint>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/FileAttributes.h"

namespace FileTools {

void RemoveReadOnlyAttribute(const boost::filesystem::path& file) {
  const std::uint32_t attributes = Platform::GetAttributes(file.c_str());
  if (attributes == Platform::kInvalidAttributes) {
    // Taken before anything else runs, so that it is the failed call's error.
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(RemoveReadOnlyError(LogSystem::MakeFormat("GetFileAttributes error: %s") %
                                              LogSystem::ErrorCodeText(error))
                          << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
  }
  // Nothing to clear, so no write is made that could fail for lack of rights.
  if ((attributes & Platform::kAttributeReadOnly) == 0) return;
  if (!Platform::SetAttributes(file.c_str(), attributes & ~Platform::kAttributeReadOnly)) {
    // Captured before the message is built, as formatting could change the thread's last error.
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(RemoveReadOnlyError(LogSystem::MakeFormat("SetFileAttributes error: %s") %
                                              LogSystem::ErrorCodeText(error))
                          << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
  }
}

}  // namespace FileTools
