// Why a run failed, in a small fixed vocabulary that a launcher may switch on
// (the result file's "reason-code"), and the file or folder concerned (its
// "path").
//
// A failure carries them as error information on the exception that reports
// it, attached where the cause is known: a pre-flight that refuses a staged
// file attaches InvalidUpdate and that file's path. Where nothing is
// attached, whoever reports the failure derives the code from the system
// error found in the exception's chain (no space, access denied, a file in
// use), and from the kind of failure otherwise.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include <boost/exception/error_info.hpp>

enum class ReasonCode {
  NoSpace,               // "no-space": the disk (or the user's quota) is full
  PermissionDenied,      // "permission-denied": the system refused access to a file or folder
  InUse,                 // "in-use": a file is held by another process
  LockBusy,              // "lock-busy": another watchdog holds the lock and kept it
  InvalidUpdate,         // "invalid-update": the staged update or its record can't apply as it is
  LauncherStillRunning,  // "launcher-still-running": the launcher did not end in time
  LauncherMissing,       // "launcher-missing": the launcher's executable does not exist
  BadHandOver,           // "bad-hand-over": the document on standard input does not read
  Interrupted,           // "interrupted": an earlier run was stopped half-way
  IoError,               // "io-error": any other failure of the system or the disk
};

// The code's name as the result file writes it.
const char* ReasonCodeName(ReasonCode code);

// Writes the code's name (in the diagnostic text of an error that carries
// one, for instance).
std::ostream& operator<<(std::ostream& out, ReasonCode code);

// The code of a name; nothing for a name this version does not know.
std::optional<ReasonCode> ReasonCodeFromName(const std::string& name);

// The error information that carries the code and the path (UTF-8).
using ReasonCodeInfo = boost::error_info<struct ReasonCodeTag, ReasonCode>;
using SubjectPathInfo = boost::error_info<struct SubjectPathTag, std::string>;
