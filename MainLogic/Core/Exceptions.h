// The error family of the watchdog.
//
// Every failure that is not handled on the spot travels as a subclass of
// ExceptionBase, thrown with BOOST_THROW_EXCEPTION so that it records the
// throw function, file and line. An error raised for a lower-level failure
// carries that failure as boost::errinfo_nested_exception; use
// THROW_WITH_NESTED inside a catch handler for it. The run sequence reports
// an error with boost::current_exception_diagnostic_information().
//
// The one rule for failures above the platform layer (MainLogic/Platform):
// - A failed system call is raised once, where it is made, as one of our
//   errors (IoError or a subclass for files and folders) whose message
//   says what was being done and to which path, with the system's error
//   attached as SystemErrorInfo and the path as SubjectPathInfo
//   (SystemError.h, ReasonCode.h). Nothing above that point raises it
//   again or turns it into another kind of failure; a caller that adds
//   what it knows raises its own error with THROW_WITH_NESTED.
// - A platform function's `bool` with the reason in the thread's last
//   error is read at once, by its caller, and raised by this rule: it does
//   not travel further up.
// - Functions above the platform layer report a failure by throwing, never
//   through an error_code out-parameter or a bool with the last error; a
//   step whose failure is only a Warning (a clean-up) catches and logs it.
// - Errors of the file-system library that a function lets through are
//   documented by it; our code does not throw them itself.
#pragma once

#include <exception>
#include <string>

#include <boost/exception/all.hpp>
#include <boost/format.hpp>
#include <boost/throw_exception.hpp>

// The root of the family. Abstract: only its subclasses are thrown. what()
// returns the message alone, without location or nested causes.
class ExceptionBase : public std::exception, public boost::exception {
 public:
  explicit ExceptionBase(const char* message);
  explicit ExceptionBase(const boost::format& message);
  ~ExceptionBase() noexcept override = 0;

  const char* what() const noexcept override;

 private:
  std::string message_;
};

// Name and Base are class names, which can't stand in parentheses.
#define WATCHDOG_DECLARE_EXCEPTION(Name, Base)                        \
  class Name : public Base { /* NOLINT(bugprone-macro-parentheses) */ \
   public:                                                            \
    explicit Name(const char* message) : Base(message) {}             \
    explicit Name(const boost::format& message) : Base(message) {}    \
    ~Name() noexcept override;                                        \
  }

namespace Process {
WATCHDOG_DECLARE_EXCEPTION(ExecError, ExceptionBase);
WATCHDOG_DECLARE_EXCEPTION(FileWaitAccess, ExceptionBase);
}  // namespace Process

WATCHDOG_DECLARE_EXCEPTION(SerializationError, ExceptionBase);

namespace PatchSystem {
WATCHDOG_DECLARE_EXCEPTION(PatchSystemError, ExceptionBase);
WATCHDOG_DECLARE_EXCEPTION(IoError, PatchSystemError);
WATCHDOG_DECLARE_EXCEPTION(FileReadError, IoError);
WATCHDOG_DECLARE_EXCEPTION(FileWriteError, IoError);
WATCHDOG_DECLARE_EXCEPTION(FinalizeError, PatchSystemError);
}  // namespace PatchSystem

namespace FileTools {
WATCHDOG_DECLARE_EXCEPTION(RemoveReadOnlyError, ExceptionBase);
}  // namespace FileTools

// The exception being handled, captured so that its diagnostic text keeps
// its full message. Libraries that throw with a plain `throw` (Boost's file
// system and system errors, the standard library's stream errors) would
// otherwise be captured as a sliced std::runtime_error whose text is a
// function name; those are copied with their exact type. Call only inside a
// catch handler.
boost::exception_ptr CaptureCurrentException();

// Throws `error` (an ExceptionBase subclass) with the exception being handled
// attached as its nested cause. Use only inside a catch handler.
#define THROW_WITH_NESTED(error) \
  BOOST_THROW_EXCEPTION((error) << boost::errinfo_nested_exception(::CaptureCurrentException()))
