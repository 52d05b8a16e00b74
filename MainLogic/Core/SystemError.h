// The one way this program turns a failed system call into an error code and
// an error code into the text of a message. Every module that reports a
// system error includes this header, and nothing else, for that.
#pragma once

#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Platform/ErrorKind.h"
#include "MainLogic/Platform/LastError.h"

// The error that `values` record, as LastSystemError() reads it.
boost::system::error_code SystemErrorCode(const Platform::LastErrorValues& values);

// The calling thread's last system error: the system's own error number in
// the system category when it is not 0, else the C runtime's errno in the
// generic category when that is not 0, else 9920 in the generic category
// (an error that left no number behind must still read as an error).
boost::system::error_code LastSystemError();

// The system error behind one of our errors whose message only quotes it:
// attached where the error is thrown, so that whoever reports the failure
// can tell its kind without reading the text.
using SystemErrorInfo = boost::error_info<struct SystemErrorTag, boost::system::error_code>;

// The kind of `code`: by this system's table for the system category, by
// the errno table for the generic category and for any category whose
// default condition is a generic one; Other for the rest.
Platform::ErrorKind ErrorKindOf(const boost::system::error_code& code);

// The reason code of a failure caused by `code`: no-space, permission-denied
// or in-use for those kinds, io-error for every other error.
ReasonCode ReasonCodeOfSystemError(const boost::system::error_code& code);

namespace PatchSystem {
class IoError;
}  // namespace PatchSystem

// The second path of a failed operation on two paths (where a rename was
// to go), beside the first as SubjectPathInfo (UTF-8).
using SecondPathInfo = boost::error_info<struct SecondPathTag, std::string>;

// The error that raises the failure `error` of the system call that did
// `operation` (a verb: "list", "remove", "sync the file system of") to
// `path`, as the one rule of Exceptions.h asks: an IoError "Can't
// <operation> <path>: <error text>" with `error` as its SystemErrorInfo and
// `path` as its SubjectPathInfo. Throw it with BOOST_THROW_EXCEPTION.
PatchSystem::IoError SystemFailure(const char* operation, const boost::filesystem::path& path,
                                   const boost::system::error_code& error);

// The same for an operation from one path to another (a verb that takes
// "to": "rename"): "Can't <operation> <from> to <to>: <error text>", with
// `from` as its SubjectPathInfo, the path a failure names first, and `to`
// as its SecondPathInfo.
PatchSystem::IoError SystemFailure(const char* operation, const boost::filesystem::path& from,
                                   const boost::filesystem::path& to,
                                   const boost::system::error_code& error);

namespace LogSystem {

// The text form of an error code inside messages:
// "{<category>#<value in upper-case hex>: <message>}".
std::string ErrorCodeText(const boost::system::error_code& code);

}  // namespace LogSystem
