#include "MainLogic/Core/Exceptions.h"

#include <ios>
#include <stdexcept>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_archive_exception.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

ExceptionBase::ExceptionBase(const char* message) : message_(message) {}

ExceptionBase::ExceptionBase(const boost::format& message) : message_(message.str()) {}

ExceptionBase::~ExceptionBase() noexcept = default;

const char* ExceptionBase::what() const noexcept { return message_.c_str(); }

// The destructors are the subclasses' key functions: their type information
// is emitted here once.
Process::ExecError::~ExecError() noexcept = default;
Process::FileWaitAccess::~FileWaitAccess() noexcept = default;
SerializationError::~SerializationError() noexcept = default;
PatchSystem::PatchSystemError::~PatchSystemError() noexcept = default;
PatchSystem::IoError::~IoError() noexcept = default;
PatchSystem::FileReadError::~FileReadError() noexcept = default;
PatchSystem::FileWriteError::~FileWriteError() noexcept = default;
PatchSystem::FinalizeError::~FinalizeError() noexcept = default;
FileTools::RemoveReadOnlyError::~RemoveReadOnlyError() noexcept = default;

boost::exception_ptr CaptureCurrentException() {
  // Errors thrown through BOOST_THROW_EXCEPTION carry their own clone; the
  // libraries below throw with a plain `throw`, and boost::current_exception
  // would keep only a std::runtime_error whose text is a function name.
  // Most derived types first: each handler copies the exact type it names.
  try {
    throw;
  } catch (const boost::exception&) {
    return boost::current_exception();
  } catch (const boost::filesystem::filesystem_error& e) {
    return boost::copy_exception(e);
  } catch (const boost::system::system_error& e) {
    return boost::copy_exception(e);
  } catch (const boost::archive::archive_exception&) {
    // Not a copy: Boost 1.74's xml_archive_exception loses its message when
    // copied as a base (as copy_exception does), and the archive's errors
    // derive from std::exception alone, which current_exception keeps whole.
    return boost::current_exception();
  } catch (const std::ios_base::failure& e) {
    return boost::copy_exception(e);
  } catch (...) {
    return boost::current_exception();
  }
}
