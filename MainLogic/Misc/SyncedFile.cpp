/*
 * Ends the writing of a file in two steps, closing the stream and then syncing the file by its
 * path, and turns a failure of either into an IoError that carries the system error and the path.
 */
#include "MainLogic/Misc/SyncedFile.h"

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/Durability.h"

namespace FileStreams {

void CloseAndSync(std::ofstream& stream, const boost::filesystem::path& file) {
  stream.close();
  // close() flushes what the stream still buffers, and fail() also remembers earlier failed
  // writes, so one check covers both.
  if (stream.fail()) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(PatchSystem::IoError(LogSystem::MakeFormat("Can't write %s: %s") % file %
                                               LogSystem::ErrorCodeText(error))
                          << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
  }
  if (!Platform::SyncFile(file.c_str())) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(
        PatchSystem::IoError(LogSystem::MakeFormat("Can't sync %s to the disk: %s") % file %
                             LogSystem::ErrorCodeText(error))
        << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
  }
}

}  // namespace FileStreams
