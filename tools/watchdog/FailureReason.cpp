#include "tools/watchdog/FailureReason.h"

#include <exception>
#include <initializer_list>
#include <optional>

#include <boost/archive/archive_exception.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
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

// The system's message of `code`, then those of `paths` (empty ones
// skipped) that `reason` does not name yet.
std::string SystemMessageWithPaths(const boost::system::error_code& code,
                                   std::initializer_list<boost::filesystem::path> paths,
                                   const std::string& reason) {
  std::string message = code.message();
  const char* separator = ": ";
  for (const boost::filesystem::path& path : paths) {
    if (path.empty()) continue;
    const std::string quoted = LogSystem::QuotedPathText(path);
    if (reason.find(quoted) != std::string::npos) continue;
    message += separator + quoted;
    separator = ", ";
  }
  return OneLine(message.c_str());
}

// A file-system error as a player reads it. The library's own text begins
// with the name of the function that failed ("boost::filesystem::rename"):
// that goes, and the system's message stays, with the paths that `reason`
// does not name yet. A description of our own in its place stays too.
std::string FileSystemMessage(const boost::filesystem::filesystem_error& error,
                              const std::string& reason) {
  const std::string operation = error.what();
  if (operation.rfind("boost::", 0) != 0) return OneLine(operation.c_str());
  return SystemMessageWithPaths(error.code(), {error.path1(), error.path2()}, reason);
}

// What one exception of a chain tells.
struct Level {
  std::string message;
  std::optional<ReasonCode> attachedCode;
  std::optional<std::string> attachedPath;
  // The second path of a failed operation on two paths.
  std::optional<std::string> secondPath;
  std::optional<boost::system::error_code> systemError;
  // The first path of a file-system error.
  std::string systemErrorPath;
  std::optional<ReasonCode> kindCode;
  // The nested cause, if any.
  boost::exception_ptr cause;
};

void ReadErrorInfo(const std::exception& error, Level& level) {
  const auto* details = dynamic_cast<const boost::exception*>(&error);
  if (details == nullptr) return;
  if (const auto* nested = boost::get_error_info<boost::errinfo_nested_exception>(*details))
    level.cause = *nested;
  if (const ReasonCode* code = boost::get_error_info<ReasonCodeInfo>(*details))
    level.attachedCode = *code;
  if (const std::string* path = boost::get_error_info<SubjectPathInfo>(*details))
    level.attachedPath = *path;
  if (const std::string* path = boost::get_error_info<SecondPathInfo>(*details))
    level.secondPath = *path;
  if (const auto* system = boost::get_error_info<SystemErrorInfo>(*details))
    level.systemError = *system;
}

// One of our errors that carries the system's error (SystemFailure's, for
// one) as a player reads it, after `reason`:
// - nothing, when `reason` quotes that error and names each of its paths
//   already: it would only repeat them;
// - for a failure on two paths (a rename), the system's message and the
//   paths that `reason` does not name yet, as the file-system library's
//   error of a rename has always read;
// - its own message otherwise, which says what failed where.
std::string SystemFailureMessage(const std::exception& error, const Level& level,
                                 const std::string& reason) {
  if (!level.systemError) return OneLine(error.what());
  const auto named = [&reason](const std::optional<std::string>& path) {
    return path && reason.find(LogSystem::QuotedPathText(boost::filesystem::path(*path))) !=
                       std::string::npos;
  };
  const bool quoted =
      reason.find(LogSystem::ErrorCodeText(*level.systemError)) != std::string::npos;
  if (quoted && named(level.attachedPath) && (!level.secondPath || named(level.secondPath))) {
    return std::string();
  }
  if (level.secondPath) {
    return SystemMessageWithPaths(
        *level.systemError,
        {boost::filesystem::path(level.attachedPath.value_or(std::string())),
         boost::filesystem::path(*level.secondPath)},
        reason);
  }
  return OneLine(error.what());
}

// The level of the exception being handled; `reason` is the text so far.
Level CurrentLevel(const std::string& reason) {
  Level level;
  try {
    throw;
  } catch (const boost::filesystem::filesystem_error& error) {
    ReadErrorInfo(error, level);
    level.message = FileSystemMessage(error, reason);
    if (!level.systemError) level.systemError = error.code();
    level.systemErrorPath = error.path1().string();
  } catch (const boost::system::system_error& error) {
    ReadErrorInfo(error, level);
    level.message = OneLine(error.what());
    if (!level.systemError) level.systemError = error.code();
  } catch (const boost::archive::archive_exception& error) {
    ReadErrorInfo(error, level);
    level.message = OneLine(error.what());
    level.kindCode = ReasonCode::BadHandOver;
  } catch (const PatchSystem::IoError& error) {
    ReadErrorInfo(error, level);
    level.message = SystemFailureMessage(error, level, reason);
  } catch (const PatchSystem::FinalizeError& error) {
    ReadErrorInfo(error, level);
    level.message = OneLine(error.what());
    if (PatchSystem::OutcomeOf(error) == PatchSystem::FinalizeOutcome::RefusedUntouched)
      level.kindCode = ReasonCode::InvalidUpdate;
  } catch (const std::exception& error) {
    ReadErrorInfo(error, level);
    level.message = OneLine(error.what());
  } catch (...) {
    level.message = "an error of unknown kind";
  }
  return level;
}

// Calls `visit` with each level of the exception being handled, outermost
// first.
template <class Visit>
void ForEachLevel(Visit visit) {
  std::string reason;
  Level level = CurrentLevel(reason);
  for (int depth = 0;; ++depth) {
    Append(reason, level.message);
    visit(level, reason);
    if (!level.cause || depth == kMaxCauses) return;
    try {
      boost::rethrow_exception(level.cause);
    } catch (...) {
      level = CurrentLevel(reason);
    }
  }
}

}  // namespace

std::string ReasonOfCurrentException() {
  std::string whole;
  ForEachLevel([&whole](const Level&, const std::string& reason) { whole = reason; });
  return whole;
}

FailureReport ReportOfCurrentException() {
  FailureReport report;
  std::optional<ReasonCode> attached, fromSystem, fromKind;
  std::optional<std::string> path, systemErrorPath;
  ForEachLevel([&](const Level& level, const std::string& reason) {
    report.reason = reason;
    if (!attached) attached = level.attachedCode;
    if (!fromSystem && level.systemError) fromSystem = ReasonCodeOfSystemError(*level.systemError);
    if (!fromKind) fromKind = level.kindCode;
    if (!path) path = level.attachedPath;
    if (!systemErrorPath && !level.systemErrorPath.empty()) systemErrorPath = level.systemErrorPath;
  });
  report.code = attached     ? *attached
                : fromSystem ? *fromSystem
                : fromKind   ? *fromKind
                             : ReasonCode::IoError;
  report.path = path ? *path : systemErrorPath.value_or(std::string());
  return report;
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
