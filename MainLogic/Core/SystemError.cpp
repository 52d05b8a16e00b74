/*
 * Turns the error numbers a failed call left behind into an error code, and that code into a kind,
 * a reason code, message text or a ready exception. The category travels with the number
 * throughout, because the same number can mean different things in the system's table and in
 * errno's.
 */
#include "MainLogic/Core/SystemError.h"

#include <ios>
#include <sstream>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"

boost::system::error_code SystemErrorCode(const Platform::LastErrorValues& values) {
  // The system's number wins when both are set: system 5 with crt 13 gives 5 in the system
  // category.
  if (values.system != 0) return {values.system, boost::system::system_category()};
  if (values.crt != 0) return {values.crt, boost::system::generic_category()};
  // Must not be 0, since an error code with value 0 tests as success.
  return {9920, boost::system::generic_category()};
}

// Reads per-thread state that later calls may overwrite, so call it straight after the failure,
// before formatting or logging.
boost::system::error_code LastSystemError() { return SystemErrorCode(Platform::ReadLastError()); }

Platform::ErrorKind ErrorKindOf(const boost::system::error_code& code) {
  if (code.category() == boost::system::system_category())
    return Platform::KindOfSystemError(code.value());
  if (code.category() == boost::system::generic_category())
    return Platform::KindOfErrno(code.value());
  // Codes of other categories are classified through their portable equivalent, if they have one.
  const boost::system::error_condition condition = code.default_error_condition();
  if (condition.category() == boost::system::generic_category())
    return Platform::KindOfErrno(condition.value());
  return Platform::ErrorKind::Other;
}

ReasonCode ReasonCodeOfSystemError(const boost::system::error_code& code) {
  switch (ErrorKindOf(code)) {
    case Platform::ErrorKind::NoSpace:
      return ReasonCode::NoSpace;
    case Platform::ErrorKind::AccessDenied:
      return ReasonCode::PermissionDenied;
    case Platform::ErrorKind::InUse:
      return ReasonCode::InUse;
    case Platform::ErrorKind::NotFound:
    case Platform::ErrorKind::Other:
      break;
  }
  // Also the answer for a missing file, which has no reason code of its own here.
  return ReasonCode::IoError;
}

namespace LogSystem {

std::string ErrorCodeText(const boost::system::error_code& code) {
  std::ostringstream text;
  // Hex applies to the value only, so generic error 28 reads "{generic#1C: ...}".
  text << '{' << code.category().name() << '#' << std::hex << std::uppercase << code.value() << ": "
       << code.message() << '}';
  return text.str();
}

}  // namespace LogSystem

// Builds the exception and returns it without throwing, so that the throw at the call site records
// that place.
PatchSystem::IoError SystemFailure(const char* operation, const boost::filesystem::path& path,
                                   const boost::system::error_code& error) {
  return PatchSystem::IoError(LogSystem::MakeFormat("Can't %s %s: %s") % operation % path %
                              LogSystem::ErrorCodeText(error))
         << SystemErrorInfo(error) << SubjectPathInfo(path.string());
}

PatchSystem::IoError SystemFailure(const char* operation, const boost::filesystem::path& from,
                                   const boost::filesystem::path& to,
                                   const boost::system::error_code& error) {
  return PatchSystem::IoError(LogSystem::MakeFormat("Can't %s %s to %s: %s") % operation % from %
                              to % LogSystem::ErrorCodeText(error))
         << SystemErrorInfo(error) << SubjectPathInfo(from.string()) << SecondPathInfo(to.string());
}
