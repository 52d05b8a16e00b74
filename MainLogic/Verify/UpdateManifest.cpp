#include "MainLogic/Verify/UpdateManifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "MainLogic/Platform/ContentReader.h"
#include "MainLogic/Platform/DirectoryListing.h"
#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Verify/Digest.h"
#include "MainLogic/Verify/Minisign.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace Verify {

namespace {

constexpr const char* kHeader = "watchdog-update-manifest 1";
constexpr std::size_t kSha256Digits = 64;
// Large enough that the library's digest, not the calls, sets the pace.
constexpr std::size_t kReadBlock = 1 << 20;

bool NeedsEscape(unsigned char byte) { return byte == '%' || byte <= ' ' || byte == 0x7f; }

std::string Escape(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscape(byte)) {
      escaped += '%';
      escaped += kDigits[byte >> 4];
      escaped += kDigits[byte & 0x0f];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& word, std::string* text) {
  text->clear();
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      text->push_back(word[i]);
      continue;
    }
    if (i + 2 >= word.size()) return false;
    const int high = HexValue(word[i + 1]);
    const int low = HexValue(word[i + 2]);
    if (high < 0 || low < 0) return false;
    text->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return !text->empty();
}

// A path the manifest may hold: relative, "/" between non-empty elements,
// none of them "." or "..", no backslash (a folder separator on Windows).
bool IsPlainRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (element.size() == 2 && element[1] == ':') return false;  // a drive
    start = end + 1;
  }
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool ReadNumber(const std::string& word, long long low, long long high, long long* value) {
  if (word.empty() || word.size() > 20) return false;
  const bool negative = word[0] == '-';
  if (word.find_first_not_of("0123456789", negative ? 1 : 0) != std::string::npos) return false;
  if (word.size() == (negative ? 1u : 0u)) return false;
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(word.c_str(), &end, 10);
  if (errno == ERANGE || number < low || number > high) return false;
  *value = number;
  return true;
}

bool ReadSize(const std::string& word, std::uint64_t* value) {
  if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(word.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  *value = number;
  return true;
}

bool IsDigest(const std::string& word) {
  return word.size() == kSha256Digits &&
         word.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool ByPath(const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; }

// A name of the listing as UTF-8 text.
std::string NameText(const Platform::PathChar* name, std::size_t length) {
  return fs::path(fs::path::string_type(name, length)).string();
}

// The record directory of the staged tree: never moved, never listed.
// Compared as the finalize's filter does, whatever the letter case.
bool IsRecordDirectory(const std::string& name) {
  return boost::algorithm::iequals(name, PatchSystem::kPatchRecordDir);
}

void ListFolder(const fs::path& folder, const std::string& prefix,
                std::vector<ManifestEntry>* entries) {
  Platform::DirectoryListing listing;
  Platform::ClearLastError();
  bool opened = listing.Open(folder.c_str());
  std::vector<std::pair<fs::path, std::string>> folders;
  while (opened && listing.Next()) {
    const std::string name = NameText(listing.Name(), listing.NameLength());
    if (prefix.empty() && IsRecordDirectory(name)) continue;
    ManifestEntry entry;
    entry.path = prefix + name;
    switch (PatchSystemTools::EntryTypeOf(listing, folder)) {
      case Platform::EntryType::Directory:
        entry.kind = ManifestEntry::Kind::Directory;
        folders.emplace_back(folder / fs::path::string_type(listing.Name(), listing.NameLength()),
                             entry.path + "/");
        break;
      case Platform::EntryType::File:
        entry.kind = ManifestEntry::Kind::File;
        break;
      case Platform::EntryType::Link: {
        entry.kind = ManifestEntry::Kind::Link;
        const fs::path link = folder / fs::path::string_type(listing.Name(), listing.NameLength());
        try {
          entry.target = fs::read_symlink(link).string();
        } catch (...) {
          THROW_WITH_NESTED(
              PatchSystem::FileReadError(MakeFormat("The staged link %s can't be read") % link));
        }
        break;
      }
      case Platform::EntryType::Unknown:
        BOOST_THROW_EXCEPTION(PatchSystem::FileReadError(
            MakeFormat("The staged entry %s is neither a file, a folder nor a link") %
            (folder / fs::path::string_type(listing.Name(), listing.NameLength()))));
    }
    entries->push_back(std::move(entry));
  }
  if (!opened || listing.Failed()) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(
        PatchSystem::FileReadError(MakeFormat("The staged folder %s can't be listed: %s") % folder %
                                   LogSystem::ErrorCodeText(error))
        << SystemErrorInfo(error) << SubjectPathInfo(folder.string()));
  }
  for (const auto& [path, childPrefix] : folders) ListFolder(path, childPrefix, entries);
}

}  // namespace

bool ManifestEntry::operator==(const ManifestEntry& other) const {
  return kind == other.kind && path == other.path && size == other.size && sha256 == other.sha256 &&
         target == other.target;
}

std::string FormatManifest(const UpdateManifest& manifest) {
  std::vector<PatchSystem::LocalVersionManifestEntry> components = manifest.components;
  std::stable_sort(components.begin(), components.end(),
                   [](const auto& a, const auto& b) { return a.component < b.component; });
  std::vector<ManifestEntry> entries = manifest.entries;
  std::stable_sort(entries.begin(), entries.end(), ByPath);

  std::ostringstream text;
  text << kHeader << '\n';
  for (const auto& component : components) {
    text << "component " << Escape(component.component) << ' ' << component.version << '\n';
  }
  for (const std::string& name : manifest.deletes) text << "delete " << Escape(name) << '\n';
  for (const ManifestEntry& entry : entries) {
    switch (entry.kind) {
      case ManifestEntry::Kind::Directory:
        text << "dir " << Escape(entry.path) << '\n';
        break;
      case ManifestEntry::Kind::File:
        text << "file " << Escape(entry.path) << ' ' << entry.size << ' ' << entry.sha256 << '\n';
        break;
      case ManifestEntry::Kind::Link:
        text << "link " << Escape(entry.path) << ' ' << Escape(entry.target) << '\n';
        break;
    }
  }
  return text.str();
}

UpdateManifest ParseManifest(const std::string& text, const std::string& origin) {
  UpdateManifest manifest;
  std::size_t number = 0;
  std::size_t start = 0;
  std::set<std::string> components;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    const auto bad = [&](const char* why) {
      BOOST_THROW_EXCEPTION(
          VerificationError(MakeFormat("Line %s of the manifest %s %s") % number % origin % why));
    };
    if (number == 1) {
      if (line != kHeader)
        bad("does not name this manifest format (\"watchdog-update-manifest 1\")");
      continue;
    }
    if (line.empty()) bad("is empty");
    const std::vector<std::string> words = Words(line);
    const std::string& keyword = words.front();
    std::string first;
    if (words.size() < 2 || !Unescape(words[1], &first)) bad("does not read");
    if (keyword == "component" && words.size() == 3) {
      long long version = 0;
      if (!ReadNumber(words[2], std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), &version))
        bad("holds a version that is not a 32-bit whole number");
      if (!components.insert(first).second) bad("names a component a second time");
      manifest.components.push_back({first, static_cast<std::int32_t>(version)});
    } else if (keyword == "delete" && words.size() == 2) {
      if (!manifest.deletes.insert(first).second) bad("names a name to delete a second time");
    } else if ((keyword == "dir" && words.size() == 2) ||
               (keyword == "file" && words.size() == 4) ||
               (keyword == "link" && words.size() == 3)) {
      if (!IsPlainRelativePath(first)) bad("holds a path that is not a plain relative path");
      ManifestEntry entry;
      entry.path = first;
      if (keyword == "dir") {
        entry.kind = ManifestEntry::Kind::Directory;
      } else if (keyword == "file") {
        entry.kind = ManifestEntry::Kind::File;
        if (!ReadSize(words[2], &entry.size)) bad("holds a size that does not read");
        if (!IsDigest(words[3])) bad("holds a digest that is not 64 lower-case hexadecimal digits");
        entry.sha256 = words[3];
      } else {
        entry.kind = ManifestEntry::Kind::Link;
        if (!Unescape(words[2], &entry.target)) bad("holds a link target that does not read");
      }
      manifest.entries.push_back(std::move(entry));
    } else {
      bad("is not an entry of the manifest");
    }
  }
  if (number == 0) {
    BOOST_THROW_EXCEPTION(VerificationError(MakeFormat("The manifest %s is empty") % origin));
  }
  std::stable_sort(manifest.components.begin(), manifest.components.end(),
                   [](const auto& a, const auto& b) { return a.component < b.component; });
  std::stable_sort(manifest.entries.begin(), manifest.entries.end(), ByPath);
  const auto repeated = std::adjacent_find(
      manifest.entries.begin(), manifest.entries.end(),
      [](const ManifestEntry& a, const ManifestEntry& b) { return a.path == b.path; });
  if (repeated != manifest.entries.end()) {
    BOOST_THROW_EXCEPTION(VerificationError(MakeFormat("The manifest %s lists \"%s\" twice") %
                                            origin % repeated->path));
  }
  return manifest;
}

std::vector<ManifestEntry> ListStagedTree(const fs::path& stagedDir) {
  std::vector<ManifestEntry> entries;
  ListFolder(stagedDir, std::string(), &entries);
  std::sort(entries.begin(), entries.end(), ByPath);
  return entries;
}

fs::path StagedPath(const fs::path& stagedDir, const std::string& path) {
  fs::path result = stagedDir;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    result /= fs::path(path.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

FileContent ReadFileContent(const fs::path& file, const std::uint64_t* expectedSize,
                            bool readContent) {
  FileContent content;
  Platform::ContentReader reader;
  Platform::ClearLastError();
  switch (reader.Open(file.c_str())) {
    case Platform::ContentKind::File:
      break;
    case Platform::ContentKind::Link:
    case Platform::ContentKind::Other:
      return content;
    case Platform::ContentKind::Failed: {
      const boost::system::error_code error = LastSystemError();
      BOOST_THROW_EXCEPTION(
          PatchSystem::FileReadError(MakeFormat("The staged file %s can't be opened: %s") % file %
                                     LogSystem::ErrorCodeText(error))
          << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
    }
  }
  content.isFile = true;
  content.size = reader.Size();
  if (!readContent || (expectedSize != nullptr && *expectedSize != content.size)) return content;
  Digest digest(Digest::Algorithm::Sha256);
  std::string buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(content.size + 1, kReadBlock)), '\0');
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    Platform::ClearLastError();
    if (!reader.Read(&buffer[0], buffer.size(), &got)) {
      const boost::system::error_code error = LastSystemError();
      BOOST_THROW_EXCEPTION(
          PatchSystem::FileReadError(MakeFormat("The staged file %s can't be read: %s") % file %
                                     LogSystem::ErrorCodeText(error))
          << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
    }
    if (got == 0) break;
    digest.Update(buffer.data(), got);
    total += got;
  }
  // A file that changes while it is read is judged by what was read.
  content.size = total;
  if (expectedSize != nullptr && *expectedSize != content.size) return content;
  content.sha256 = HexText(digest.Finish());
  return content;
}

UpdateManifest ManifestOfTree(const fs::path& stagedDir, const std::set<std::string>& deletes,
                              const std::list<PatchSystem::LocalVersionManifestEntry>& components) {
  UpdateManifest manifest;
  manifest.deletes = deletes;
  manifest.components.assign(components.begin(), components.end());
  manifest.entries = ListStagedTree(stagedDir);
  for (ManifestEntry& entry : manifest.entries) {
    if (entry.kind != ManifestEntry::Kind::File) continue;
    const fs::path file = StagedPath(stagedDir, entry.path);
    const FileContent content = ReadFileContent(file);
    if (!content.isFile) {
      BOOST_THROW_EXCEPTION(PatchSystem::FileReadError(
          MakeFormat("The staged file %s changed into something else while it was read") % file));
    }
    entry.size = content.size;
    entry.sha256 = content.sha256;
  }
  return manifest;
}

}  // namespace Verify
