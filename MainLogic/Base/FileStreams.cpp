#include "MainLogic/Base/FileStreams.h"

#include <cstddef>
#include <utility>

namespace FileStreams {

// path::c_str() is wchar_t* on Windows and char* on POSIX; the file streams
// of both standard libraries have an overload for each, so one call opens by
// the native name everywhere.

std::ifstream OpenForReading(const boost::filesystem::path& file, std::ios::openmode mode) {
  return std::ifstream(file.c_str(), mode | std::ios::in);
}

std::ofstream OpenForWriting(const boost::filesystem::path& file, std::ios::openmode mode) {
  return std::ofstream(file.c_str(), mode | std::ios::out);
}

std::string NormaliseLineEnds(std::string text) {
  std::string::size_type to = 0;
  for (std::string::size_type from = 0; from < text.size(); ++from) {
    if (text[from] == '\r') {
      text[to++] = '\n';
      if (from + 1 < text.size() && text[from + 1] == '\n') ++from;
    } else {
      text[to++] = text[from];
    }
  }
  text.resize(to);
  return text;
}

std::optional<std::string> ReadDocument(const boost::filesystem::path& file) {
  std::ifstream stream = OpenForReading(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string text;
  char buffer[16384];
  do {
    stream.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(stream.gcount()));
  } while (stream);
  if (stream.bad() || !stream.eof()) return std::nullopt;
  return NormaliseLineEnds(std::move(text));
}

}  // namespace FileStreams
