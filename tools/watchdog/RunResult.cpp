/*
 * Turns the result of a run into "key=value" text and back, and keeps that text in a file of
 * padded, fixed-step size. A write goes from Format through FileBytes, which adds line ends and
 * padding, to Replace, which renames a new file into place; if that fails, Write falls back to
 * RewriteInPlace on the existing file. Read takes the opposite way through Parse. The fallback
 * needs a file that is already there and large enough, which is why Reserve or ReserveAnew has to
 * come before the run. The two name tables serve both directions, so that what is written can be
 * read again.
 */
#include "tools/watchdog/RunResult.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/TransientRetry.h"
#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Platform/TextLineEnd.h"

namespace fs = boost::filesystem;

namespace RunResult {

namespace {

struct Named {
  int value;
  const char* name;
};

// Written by OutcomeName and read by Parse: an outcome without a row here would be written as an
// empty name, and Parse would then refuse the whole file.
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

// The match is exact, case included; the caller decides what an unknown name means.
template <std::size_t N>
std::optional<int> ValueOf(const Named (&table)[N], const std::string& name) {
  for (const Named& entry : table) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

// A line break left in a value would start a line of its own, and since a later key overrides an
// earlier one in Parse, a reason holding "\noutcome=applied" would change the outcome that is read
// back.
std::string OneLine(std::string value) {
  for (char& c : value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return value;
}

// Digits only: strtol by itself would also take leading blanks and a sign, so "-1" and " 3" are
// turned away before it runs.
std::optional<int> ReadCount(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  // strtol sets errno on overflow but does not clear it on success. The INT_MAX test is for
  // platforms with a 64-bit long, where "3000000000" converts without ERANGE but does not fit an
  // int.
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
  // A bare "update_tmp" has an empty parent, so its result file is a relative path too, in the
  // current directory.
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
    // getline removes the LF alone; a CR left behind would make "applied\r" match no name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "outcome") {
      // Unlike an unknown restart, an unknown outcome voids the whole result, as there is no
      // harmless value to assume.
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
  // A reserved place ends here: its only line is the padding, so none of the three required keys
  // was seen.
  if (!haveOutcome || !haveStaging || !haveAttempt) return std::nullopt;
  return result;
}

std::optional<Result> Read(const fs::path& file) {
  const std::optional<std::string> text = FileStreams::ReadDocument(file);
  if (!text) return std::nullopt;
  return Parse(*text);
}

namespace {

constexpr const char* kPaddingKey = "padding=";

// `text` (LF line ends) with the platform's line ends, followed by the
// padding line that makes it `size` bytes long; empty when it does not fit.
std::string FileBytes(const std::string& text, std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (const char c : text) {
    // The streams are opened in binary mode, so line ends are translated here, where they count
    // towards the size.
    if (c == '\n') {
      bytes += Platform::kTextLineEnd;
    } else {
      bytes += c;
    }
  }
  const std::size_t lineEnd = std::strlen(Platform::kTextLineEnd);
  const std::size_t paddingLine = std::strlen(kPaddingKey) + lineEnd;
  if (bytes.size() + paddingLine > size) return std::string();
  bytes += kPaddingKey;
  // The key is already part of bytes.size() here. With LF line ends, 300 bytes of text and a size
  // of 4096: 308 bytes with the key, 3787 blanks, and the line end makes 4096.
  bytes.append(size - bytes.size() - lineEnd, ' ');
  bytes += Platform::kTextLineEnd;
  return bytes;
}

// `text` as the bytes of a file of the smallest size (a multiple of
// kReservedSize) that holds it.
std::string PaddedBytes(const std::string& text) {
  // The padding line has to fit as well: with LF line ends, 4090 bytes of text need 4099 and so
  // take 8192.
  for (std::size_t size = kReservedSize;; size += kReservedSize) {
    std::string bytes = FileBytes(text, size);
    if (!bytes.empty()) return bytes;
  }
}

// Writes `bytes` as a new file renamed over `file`. Throws.
void Replace(const fs::path& file, const std::string& bytes) {
  fs::path temporary = file;
  temporary += ".tmp";
  try {
    {
      // Cleared so that the error text below does not report a failure from before this write.
      Platform::ClearLastError();
      std::ofstream stream = FileStreams::OpenForWriting(temporary, std::ios::binary);
      stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      stream.close();
      // Tested after close, since buffered bytes may reach the disk only then, and a full disk
      // shows up there.
      if (!stream) {
        BOOST_THROW_EXCEPTION(
            SerializationError(LogSystem::MakeFormat("Can't write %s: %s") % temporary %
                               LogSystem::ErrorCodeText(LastSystemError())));
      }
    }
    TransientRetry::Rename(temporary, file);
  } catch (...) {
    // A failed removal must not hide the error that led here, which is rethrown.
    boost::system::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// Cuts `text` to at most `size` bytes, never inside a UTF-8 sequence.
void CutShort(std::string& text, std::size_t size) {
  // Past this test text[size] is the first byte to be dropped. If it is a UTF-8 continuation byte,
  // the cut moves back to the start of its sequence: "aé" (3 bytes) cut to 2 becomes "a".
  if (text.size() <= size) return;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
}

// Rewrites the existing `file` in place with `result` at the file's own
// size, the reason cut short when it does not fit: overwriting blocks the
// file has needs none from a full disk. Throws SerializationError.
void RewriteInPlace(const fs::path& file, Result result) {
  boost::system::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) {
    BOOST_THROW_EXCEPTION(SerializationError(LogSystem::MakeFormat("Can't rewrite %s: %s") % file %
                                             LogSystem::ErrorCodeText(error)));
  }
  std::string bytes = FileBytes(Format(result), static_cast<std::size_t>(size));
  // Each pass takes at least 64 bytes off the reason, or what is left of it, so the loop ends: 100
  // bytes become 36, then none. `result` is a copy, so the caller's reason stays whole.
  while (bytes.empty() && !result.reason.empty()) {
    CutShort(result.reason, result.reason.size() > 64 ? result.reason.size() - 64 : 0);
    bytes = FileBytes(Format(result), static_cast<std::size_t>(size));
  }
  // Even without a reason the other values are too long, or the file is empty. This is found
  // before the file is opened, so its content is untouched.
  if (bytes.empty()) {
    BOOST_THROW_EXCEPTION(SerializationError(
        LogSystem::MakeFormat("Can't rewrite %s: the result does not fit in its %s bytes") % file %
        size));
  }
  Platform::ClearLastError();
  // Opened for reading too, so that the file is neither created nor cut.
  std::ofstream stream = FileStreams::OpenForWriting(file, std::ios::in | std::ios::binary);
  // The bytes are exactly as many as the file holds, so nothing of an earlier, longer result
  // remains behind them.
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream.close();
  if (!stream) {
    BOOST_THROW_EXCEPTION(SerializationError(LogSystem::MakeFormat("Can't rewrite %s: %s") % file %
                                             LogSystem::ErrorCodeText(LastSystemError())));
  }
}

// A reserved place: a file that reads as no result.
std::string ReservedBytes() { return FileBytes(std::string(), kReservedSize); }

}  // namespace

Written Write(const fs::path& file, const Result& result) {
  try {
    Replace(file, PaddedBytes(Format(result)));
    return Written::Replaced;
  } catch (...) {
    // Tried after any failure of Replace, not just a full disk.
    try {
      RewriteInPlace(file, result);
      return Written::InPlace;
    } catch (...) {
    }
    // The inner handler has ended, so the exception being handled is again the one from Replace,
    // and that one becomes the nested cause.
    THROW_WITH_NESTED(
        SerializationError(LogSystem::MakeFormat("Can't write the run's result to %s") % file));
  }
}

void Reserve(const fs::path& file) {
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  // The order matters: file_size returns the largest value on failure, which would pass the size
  // test, so `error` is looked at after the call. A link does not count as a regular file here,
  // because symlink_status does not follow it.
  if (fs::is_regular_file(status) && fs::file_size(file, error) >= kReservedSize && !error) return;
  try {
    // A shorter file that does not read as a result has nothing to keep and becomes a bare
    // reserved place.
    const std::optional<Result> kept = fs::exists(status) ? Read(file) : std::nullopt;
    Replace(file, kept ? PaddedBytes(Format(*kept)) : ReservedBytes());
  } catch (...) {
    THROW_WITH_NESTED(SerializationError(
        LogSystem::MakeFormat("Can't reserve the place of the run's result in %s") % file));
  }
}

// Unlike Reserve it does not read the old file, so the attempt number and the failures in a row
// start over with the next run.
void ReserveAnew(const fs::path& file) {
  try {
    Replace(file, ReservedBytes());
  } catch (...) {
    THROW_WITH_NESTED(SerializationError(
        LogSystem::MakeFormat("Can't reserve the place of the run's result in %s") % file));
  }
}

// second_clock counts whole seconds, which keeps a fraction out of the text; the "Z" is added by
// hand because the conversion writes no zone.
std::string CurrentTime() {
  return boost::posix_time::to_iso_extended_string(
             boost::posix_time::second_clock::universal_time()) +
         "Z";
}

}  // namespace RunResult
