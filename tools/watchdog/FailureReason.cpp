#include "tools/watchdog/FailureReason.h"

#include <exception>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/exception.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"

namespace {

// A cause nested deeper than this is not worth a player's reading.
constexpr int kMaxCauses = 8;

std::string OneLine(const char* text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  const std::size_t end = line.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

void Append(std::string& reason, const std::string& message) {
  if (message.empty() || reason.find(message) != std::string::npos) return;
  if (!reason.empty()) {
    const char last = reason.back();
    reason += (last == '.' || last == '!' || last == ':' || last == '?') ? " " : ": ";
  }
  reason += message;
}

// A file-system error as a player reads it. The library's own text begins
// with the name of the function that failed ("boost::filesystem::rename"):
// that goes, and the system's message stays, with the paths that `reason`
// does not name yet. A description of our own in its place stays too.
std::string FileSystemMessage(const boost::filesystem::filesystem_error& error,
                              const std::string& reason) {
  const std::string operation = error.what();
  std::string message = operation.rfind("boost::", 0) == 0 ? std::string() : operation;
  if (message.empty()) {
    message = error.code().message();
    const char* separator = ": ";
    for (const boost::filesystem::path* path : {&error.path1(), &error.path2()}) {
      if (path->empty()) continue;
      const std::string quoted = LogSystem::QuotedPathText(*path);
      if (reason.find(quoted) != std::string::npos) continue;
      message += separator + quoted;
      separator = ", ";
    }
  }
  return OneLine(message.c_str());
}

// The message of the exception being handled, for `reason` so far; its
// nested cause, if any, in `cause`.
std::string MessageOfCurrent(const std::string& reason, boost::exception_ptr& cause) {
  cause = boost::exception_ptr();
  const auto nestedOf = [&cause](const std::exception& error) {
    if (const auto* details = dynamic_cast<const boost::exception*>(&error)) {
      if (const boost::exception_ptr* nested =
              boost::get_error_info<boost::errinfo_nested_exception>(*details)) {
        cause = *nested;
      }
    }
  };
  try {
    throw;
  } catch (const boost::filesystem::filesystem_error& error) {
    nestedOf(error);
    return FileSystemMessage(error, reason);
  } catch (const std::exception& error) {
    nestedOf(error);
    return OneLine(error.what());
  } catch (...) {
    return "an error of unknown kind";
  }
}

}  // namespace

std::string ReasonOfCurrentException() {
  std::string reason;
  boost::exception_ptr cause;
  Append(reason, MessageOfCurrent(reason, cause));
  for (int depth = 0; cause && depth < kMaxCauses; ++depth) {
    try {
      boost::rethrow_exception(cause);
    } catch (...) {
      Append(reason, MessageOfCurrent(reason, cause));
    }
  }
  return reason;
}

RunResult::Outcome OutcomeOfCurrentFinalizeFailure() {
  try {
    throw;
  } catch (const PatchSystem::FinalizeError& error) {
    switch (PatchSystem::OutcomeOf(error)) {
      case PatchSystem::FinalizeOutcome::RefusedUntouched:
        return RunResult::Outcome::Refused;
      case PatchSystem::FinalizeOutcome::FailedBeforeChange:
        return RunResult::Outcome::FailedBeforeUpdate;
      case PatchSystem::FinalizeOutcome::RolledBack:
        return RunResult::Outcome::RolledBack;
      case PatchSystem::FinalizeOutcome::PartlyApplied:
        break;
    }
  } catch (...) {
  }
  return RunResult::Outcome::PartlyApplied;
}
