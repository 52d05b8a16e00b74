// Whole files read and written in one call, and a wait for a file that
// another process writes, for the tests that set up or inspect directories.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "MainLogic/Base/FileStreams.h"

namespace TestSupport {

// The bytes of `file` exactly as stored (no line-end translation); empty
// when the file is missing or cannot be read, so that a comparison with the
// expected content reports it.
inline std::string ReadFile(const boost::filesystem::path& file) {
  std::ifstream in = FileStreams::OpenForReading(file, std::ios::binary);
  // In blocks, not a character at a time: the tests read whole programs,
  // and an unoptimised, instrumented build took a minute for a few of them.
  std::string bytes;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

// Makes `file` hold exactly `bytes`: the missing parent directories are
// created and an existing file is truncated first. Throws
// std::runtime_error when the file cannot be written, so that a test never
// goes on with a tree other than the one it describes.
inline void WriteFile(const boost::filesystem::path& file, const std::string& bytes) {
  if (file.has_parent_path()) boost::filesystem::create_directories(file.parent_path());
  std::ofstream out = FileStreams::OpenForWriting(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("can't write " + file.string() + ": " + std::strerror(errno));
}

// Writes `bytes` to "<file>.part" and renames that to `file`, so that a
// process waiting for `file` (WaitForFile) never reads it half written.
// Throws like WriteFile, and boost::filesystem::filesystem_error when the
// rename fails.
inline void WriteFileAtomically(const boost::filesystem::path& file, const std::string& bytes) {
  const boost::filesystem::path part = file.string() + ".part";
  WriteFile(part, bytes);
  boost::filesystem::rename(part, file);
}

// Waits until `file` exists, looking every 20 ms; false when it still does
// not after `limit`. For files that another process writes with
// WriteFileAtomically.
inline bool WaitForFile(const boost::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!boost::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() >= deadline) return boost::filesystem::exists(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The text of a file that a program wrote in text mode, with "\n" line ends
// whatever the platform wrote (Windows: CR LF).
inline std::string ReadTextFile(const boost::filesystem::path& file) {
  std::string text = ReadFile(file);
  std::string::size_type at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
  return text;
}

// `text` with every line end CR LF, as Windows programs write text files,
// whether it came with LF or with CR LF already.
inline std::string WithCrLf(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 16);
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) result += '\r';
    result += text[i];
  }
  return result;
}

// Whether this process can create symbolic links. POSIX can; Windows only
// with a privilege or in developer mode, and Wine makes none. Tried once, in
// the temporary directory.
inline bool SymlinksAvailable() {
  static const bool available = [] {
    namespace fs = boost::filesystem;
    const fs::path link = fs::temp_directory_path() / fs::unique_path("link-probe-%%%%-%%%%");
    boost::system::error_code error;
    fs::create_symlink("target", link, error);
    const bool made = !error && fs::is_symlink(fs::symlink_status(link, error));
    fs::remove(link, error);
    return made;
  }();
  return available;
}

// The reason a test or a table row that needs symbolic links gives when
// there are none.
inline const char* kNoSymlinks =
    "symbolic links cannot be created here (Windows needs a privilege for them, Wine makes none)";

}  // namespace TestSupport
