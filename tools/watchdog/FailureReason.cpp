#include "tools/watchdog/FailureReason.h"

#include <exception>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>

#include "MainLogic/Core/Exceptions.h"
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

// The message of the exception being handled; its nested cause, if any, in
// `cause`.
std::string MessageOfCurrent(boost::exception_ptr& cause) {
  cause = boost::exception_ptr();
  try {
    throw;
  } catch (const std::exception& error) {
    if (const auto* details = dynamic_cast<const boost::exception*>(&error)) {
      if (const boost::exception_ptr* nested =
              boost::get_error_info<boost::errinfo_nested_exception>(*details)) {
        cause = *nested;
      }
    }
    return OneLine(error.what());
  } catch (...) {
    return "an error of unknown kind";
  }
}

}  // namespace

std::string ReasonOfCurrentException() {
  std::string reason;
  boost::exception_ptr cause;
  Append(reason, MessageOfCurrent(cause));
  for (int depth = 0; cause && depth < kMaxCauses; ++depth) {
    try {
      boost::rethrow_exception(cause);
    } catch (...) {
      Append(reason, MessageOfCurrent(cause));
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
      case PatchSystem::FinalizeOutcome::RolledBack:
        return RunResult::Outcome::RolledBack;
      case PatchSystem::FinalizeOutcome::PartlyApplied:
        break;
    }
  } catch (...) {
  }
  return RunResult::Outcome::PartlyApplied;
}
