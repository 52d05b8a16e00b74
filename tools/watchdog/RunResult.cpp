#include "tools/watchdog/RunResult.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/FileStreams.h"
#include "MainLogic/Misc/TransientRetry.h"

namespace fs = boost::filesystem;

namespace RunResult {

namespace {

struct Named {
  int value;
  const char* name;
};

constexpr Named kOutcomes[] = {
    {static_cast<int>(Outcome::Applied), "applied"},
    {static_cast<int>(Outcome::Refused), "refused"},
    {static_cast<int>(Outcome::RolledBack), "rolled-back"},
    {static_cast<int>(Outcome::PartlyApplied), "partly-applied"},
    {static_cast<int>(Outcome::FailedBeforeUpdate), "failed-before-update"},
};

constexpr Named kRestarts[] = {
    {static_cast<int>(Restart::Yes), "yes"},
    {static_cast<int>(Restart::NotAsked), "not-asked"},
    {static_cast<int>(Restart::HeldBack), "held-back"},
    {static_cast<int>(Restart::Failed), "failed"},
};

template <std::size_t N>
const char* NameOf(const Named (&table)[N], int value) {
  for (const Named& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return "";
}

template <std::size_t N>
std::optional<int> ValueOf(const Named (&table)[N], const std::string& name) {
  for (const Named& entry : table) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

std::string OneLine(std::string value) {
  for (char& c : value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return value;
}

std::optional<int> ReadCount(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

const char* OutcomeName(Outcome outcome) { return NameOf(kOutcomes, static_cast<int>(outcome)); }

const char* RestartName(Restart restart) { return NameOf(kRestarts, static_cast<int>(restart)); }

bool IsFailure(Outcome outcome) { return outcome != Outcome::Applied; }

fs::path ResultFilePath(const fs::path& stagingDir) {
  fs::path dir = stagingDir;
  // "update_tmp/" names the same folder as "update_tmp".
  while (!dir.empty() && dir.filename_is_dot() && dir.has_parent_path()) dir = dir.parent_path();
  return dir.parent_path() / (dir.filename().string() + ".watchdog-result");
}

std::string Format(const Result& result) {
  std::ostringstream text;
  text << "outcome=" << OutcomeName(result.outcome) << '\n'
       << "reason=" << OneLine(result.reason) << '\n'
       << "reason-code=" << OneLine(result.reasonCode) << '\n'
       << "path=" << OneLine(result.path) << '\n'
       << "restart=" << RestartName(result.restart) << '\n'
       << "attempt=" << result.attempt << '\n'
       << "failures-in-a-row=" << result.failuresInARow << '\n'
       << "staging=" << OneLine(result.stagingDir) << '\n'
       << "log=" << OneLine(result.logFile) << '\n'
       << "time=" << OneLine(result.time) << '\n'
       << "version=" << OneLine(result.version) << '\n'
       << "interrupted=" << (result.interrupted ? "yes" : "no") << '\n'
       << "verification=" << OneLine(result.verification) << '\n';
  return text.str();
}

std::optional<Result> Parse(const std::string& text) {
  Result result;
  bool haveOutcome = false, haveStaging = false, haveAttempt = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "outcome") {
      const std::optional<int> outcome = ValueOf(kOutcomes, value);
      if (!outcome) return std::nullopt;
      result.outcome = static_cast<Outcome>(*outcome);
      haveOutcome = true;
    } else if (key == "reason") {
      result.reason = value;
    } else if (key == "reason-code") {
      result.reasonCode = value;
    } else if (key == "path") {
      result.path = value;
    } else if (key == "restart") {
      // A value a later watchdog may add reads as not restarted.
      const std::optional<int> restart = ValueOf(kRestarts, value);
      result.restart = restart ? static_cast<Restart>(*restart) : Restart::NotAsked;
    } else if (key == "attempt") {
      const std::optional<int> attempt = ReadCount(value);
      if (!attempt) return std::nullopt;
      result.attempt = *attempt;
      haveAttempt = true;
    } else if (key == "failures-in-a-row") {
      result.failuresInARow = ReadCount(value).value_or(0);
    } else if (key == "staging") {
      result.stagingDir = value;
      haveStaging = true;
    } else if (key == "log") {
      result.logFile = value;
    } else if (key == "time") {
      result.time = value;
    } else if (key == "version") {
      result.version = value;
    } else if (key == "interrupted") {
      result.interrupted = value == "yes";
    } else if (key == "verification") {
      result.verification = value;
    }
  }
  if (!haveOutcome || !haveStaging || !haveAttempt) return std::nullopt;
  return result;
}

std::optional<Result> Read(const fs::path& file) {
  const std::optional<std::string> text = FileStreams::ReadDocument(file);
  if (!text) return std::nullopt;
  return Parse(*text);
}

void Write(const fs::path& file, const Result& result) {
  fs::path temporary = file;
  temporary += ".tmp";
  try {
    {
      std::ofstream stream = FileStreams::OpenForWriting(temporary);
      stream << Format(result);
      stream.close();
      if (!stream) {
        BOOST_THROW_EXCEPTION(
            SerializationError(LogSystem::MakeFormat("Can't write %s") % temporary));
      }
    }
    TransientRetry::Rename(temporary, file);
  } catch (...) {
    boost::system::error_code ignored;
    fs::remove(temporary, ignored);
    THROW_WITH_NESTED(
        SerializationError(LogSystem::MakeFormat("Can't write the run's result to %s") % file));
  }
}

std::string CurrentTime() {
  return boost::posix_time::to_iso_extended_string(
             boost::posix_time::second_clock::universal_time()) +
         "Z";
}

}  // namespace RunResult
