#include "MainLogic/Patcher/FolderEntries.h"

#include <boost/throw_exception.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/LastError.h"

namespace PatchSystemTools {

FolderEntries::FolderEntries(const boost::filesystem::path& folder, const char* operation)
    : folder_(folder), operation_(operation) {
  // A failure that leaves no number behind must not read as an older one.
  Platform::ClearLastError();
  if (!listing_.Open(folder_.c_str())) ThrowFailure();
}

bool FolderEntries::Next() {
  if (listing_.Next()) return true;
  if (listing_.Failed()) ThrowFailure();
  return false;
}

void FolderEntries::ThrowFailure() const {
  BOOST_THROW_EXCEPTION(SystemFailure(operation_, folder_, LastSystemError()));
}

}  // namespace PatchSystemTools
