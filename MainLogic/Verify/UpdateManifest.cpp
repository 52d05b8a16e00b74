/*
 * Turns a manifest from text into entries and back, and builds one from a staged tree. Reading
 * goes through ManifestIndex: its constructor checks the text line by line with ReadLine and keeps
 * the offsets of the entry lines, sorted by path; ReadEntry parses a line again when it is asked
 * for. ParseManifest copies such an index out into an UpdateManifest. FormatManifest writes the
 * text, its Escape being what Unescape undoes, and both directions order entries by the unescaped
 * bytes of their paths. ManifestOfTree and ListStagedTree take their entries from StagedTreeWalk,
 * copying each before the walk moves on.
 */
#include "MainLogic/Verify/UpdateManifest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Verify/Minisign.h"
#include "MainLogic/Verify/StagedFileReader.h"
#include "MainLogic/Verify/StagedTreeWalk.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace Verify {

namespace {

// Compared with the whole first line, so a text with another version number is refused before its
// entries are looked at.
constexpr const char* kHeader = "watchdog-update-manifest 1";
constexpr std::size_t kSha256Digits = 64;

// The byte has to be unsigned: as a signed char, a UTF-8 byte from 0x80 up would be negative, pass
// for a control character and be escaped.
bool NeedsEscape(unsigned char byte) { return byte == '%' || byte <= ' ' || byte == 0x7f; }

std::string Escape(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscape(byte)) {
      escaped += '%';
      // The high half comes first: a space, 0x20, is written "%20". "%" itself becomes "%25", so a
      // name that really holds the text "%20" is written "%2520" and comes back unchanged.
      escaped += kDigits[byte >> 4];
      escaped += kDigits[byte & 0x0f];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Takes lower-case digits too, although Escape writes upper-case ones; -1 stands for a character
// that is no hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// False when an escape is cut short or has a digit that does not read, and also when the result is
// empty, so names, paths and link targets can't be empty. `*text` may then hold a part of the
// word.
bool Unescape(std::string_view word, std::string* text) {
  text->clear();
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      text->push_back(word[i]);
      continue;
    }
    // Both digits must lie inside the word: in "a%4" the "%" is at 1, and 1 + 2 reaches the size
    // 3, so it is refused; in "%41", 0 + 2 is still below 3.
    if (i + 2 >= word.size()) return false;
    const int high = HexValue(word[i + 1]);
    const int low = HexValue(word[i + 2]);
    if (high < 0 || low < 0) return false;
    text->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return !text->empty();
}

// The byte of the escaped `word` that starts at `*at`, moving past it. The
// word has been read once already, so its escapes are whole.
unsigned char NextByte(std::string_view word, std::size_t* at) {
  const char c = word[*at];
  if (c != '%') {
    ++*at;
    return static_cast<unsigned char>(c);
  }
  const int value = HexValue(word[*at + 1]) * 16 + HexValue(word[*at + 2]);
  *at += 3;
  return static_cast<unsigned char>(value);
}

// Whether the text that the escaped word `a` stands for comes before that of
// `b` in byte order, without writing either out.
bool EscapedLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = NextByte(a, &i);
    const unsigned char y = NextByte(b, &j);
    // The bytes compared are the unescaped ones. "a%20b" comes before "a!b" because 0x20 is below
    // 0x21, while comparing the written words would put "%" (0x25) after "!".
    if (x != y) return x < y;
  }
  // Here one text begins with the other, and the shorter goes first: "a" before "a/b". Equal texts
  // give false both ways, as sorting needs and as the search for repeated paths relies on.
  return i == a.size() && j < b.size();
}

// A path the manifest may hold: relative, "/" between non-empty elements,
// none of them "." or "..", no backslash (a folder separator on Windows).
bool IsPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // For "a/b", of size 3, the elements end at 1 and 3; `start` then becomes 4 and the loop ends.
  // Moving past the end this way is what stops it after the last element.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (element.size() == 2 && element[1] == ':') return false;  // a drive
    start = end + 1;
  }
  return true;
}

// The words of a line, separated by single spaces: the first four, and how
// many there are.
struct Words {
  std::array<std::string_view, 4> word;
  // Goes on counting past the four words kept, so that a line with a fifth word fails the count
  // its keyword asks for instead of losing the rest unnoticed.
  std::size_t count = 0;
};

Words SplitWords(std::string_view line) {
  Words words;
  std::size_t start = 0;
  // Two spaces in a row, or one at the end of the line, make an empty word that counts: "dir  a"
  // has three words and is refused as a "dir" line.
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (words.count < words.word.size()) words.word[words.count] = line.substr(start, end - start);
    ++words.count;
    start = end + 1;
  }
  return words;
}

// `word` as a NUL-terminated text for the C library's number readers; false
// when it is too long to be a number of 64 bits.
bool ToNumberText(std::string_view word, std::array<char, 24>* text) {
  // Twenty characters are enough for both extremes, 18446744073709551615 and -9223372036854775808,
  // and leave room in the 24 for the closing NUL.
  if (word.empty() || word.size() > 20) return false;
  word.copy(text->data(), word.size());
  (*text)[word.size()] = '\0';
  return true;
}

// Reads a decimal number from `low` to `high`, both included. `*value` is written only on success.
bool ReadNumber(std::string_view word, long long low, long long high, long long* value) {
  std::array<char, 24> text{};
  if (!ToNumberText(word, &text)) return false;
  const bool negative = word[0] == '-';
  // strtoll itself would skip leading blanks and accept a "+"; this allows digits only, after at
  // most one "-".
  if (word.find_first_not_of("0123456789", negative ? 1 : 0) != std::string_view::npos) {
    return false;
  }
  // A lone "-" gets through the search above, as nothing follows the sign.
  if (word.size() == (negative ? 1u : 0u)) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left from an
  // earlier call would look like a failure of this one.
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(text.data(), &end, 10);
  if (errno == ERANGE || number < low || number > high) return false;
  *value = number;
  return true;
}

bool ReadSize(std::string_view word, std::uint64_t* value) {
  std::array<char, 24> text{};
  // The digits are checked first because strtoull accepts "-1" and turns it into the largest
  // value.
  if (!ToNumberText(word, &text) || word.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.data(), &end, 10);
  // Twenty digits can still be too many: 18446744073709551616 is one above the largest value and
  // ends here.
  if (errno == ERANGE) return false;
  *value = number;
  return true;
}

// Upper-case digits are refused because digests are compared as text, where "AB" and "ab" differ.
bool IsDigest(std::string_view word) {
  return word.size() == kSha256Digits &&
         word.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

enum class LineKind { Component, Delete, Entry };

// Reads one line of the manifest after its first, its line end taken off:
// a component (its name in entry->path, its version in `*version`), a name
// to delete (in entry->path) or an entry of the tree (in `*entry`). Returns
// why the line does not read, or nothing when it does.
const char* ReadLine(std::string_view line, LineKind* kind, ManifestEntry* entry,
                     long long* version) {
  const Words words = SplitWords(line);
  const std::string_view keyword = words.word[0];
  // The second word is unescaped into entry->path for a component or a name to delete as well, so
  // `entry` is overwritten whatever kind the line turns out to be.
  if (words.count < 2 || !Unescape(words.word[1], &entry->path)) return "does not read";
  // Callers pass the same entry for line after line; without this a folder would keep the size and
  // digest of the file read before it.
  entry->size = 0;
  entry->sha256.clear();
  entry->target.clear();
  if (keyword == "component" && words.count == 3) {
    *kind = LineKind::Component;
    if (!ReadNumber(words.word[2], std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), version))
      return "holds a version that is not a 32-bit whole number";
    return nullptr;
  }
  if (keyword == "delete" && words.count == 2) {
    *kind = LineKind::Delete;
    return nullptr;
  }
  if ((keyword == "dir" && words.count == 2) || (keyword == "file" && words.count == 4) ||
      (keyword == "link" && words.count == 3)) {
    *kind = LineKind::Entry;
    // The check sees the unescaped path, so an escape can't hide a separator: "a%2F..%2Fb" has
    // become "a/../b" by now and is refused for its "..".
    if (!IsPlainRelativePath(entry->path)) return "holds a path that is not a plain relative path";
    if (keyword == "dir") {
      entry->kind = ManifestEntry::Kind::Directory;
    } else if (keyword == "file") {
      entry->kind = ManifestEntry::Kind::File;
      if (!ReadSize(words.word[2], &entry->size)) return "holds a size that does not read";
      if (!IsDigest(words.word[3]))
        return "holds a digest that is not 64 lower-case hexadecimal digits";
      entry->sha256.assign(words.word[3].data(), words.word[3].size());
    } else {
      entry->kind = ManifestEntry::Kind::Link;
      if (!Unescape(words.word[2], &entry->target)) return "holds a link target that does not read";
    }
    return nullptr;
  }
  return "is not an entry of the manifest";
}

// The line of `text` that starts at `offset`, without its line end.
std::string_view LineAt(std::string_view text, std::size_t offset) {
  std::size_t end = text.find('\n', offset);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(offset, end - offset);
  // Takes off a single CR, the one that belongs to a CR LF line end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The escaped path of the entry line that starts at `offset` in `text`.
std::string_view PathWordAt(std::string_view text, std::size_t offset) {
  const std::string_view line = LineAt(text, offset);
  // Relies on the line having passed ReadLine as an entry: it then has a keyword, one space and a
  // path that is not empty.
  const std::size_t first = line.find(' ') + 1;
  std::size_t last = line.find(' ', first);
  // A "dir" line ends with its path, so there is no further space to find.
  if (last == std::string_view::npos) last = line.size();
  return line.substr(first, last - first);
}

// std::string compares its characters as unsigned bytes, which gives the same order as EscapedLess
// gives for the escaped words.
bool ByPath(const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; }

}  // namespace

// A file entry from ListStagedTree has no digest, so it never equals the parsed entry of the same
// file.
bool ManifestEntry::operator==(const ManifestEntry& other) const {
  return kind == other.kind && path == other.path && size == other.size && sha256 == other.sha256 &&
         target == other.target;
}

std::string FormatManifest(const UpdateManifest& manifest) {
  // Copies are sorted, so the caller's manifest keeps its own order. The deletes need no sorting,
  // since a std::set already iterates in byte order.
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

ManifestIndex::ManifestIndex(std::string_view text, const std::string& origin) : text_(text) {
  std::size_t number = 0;
  std::size_t start = 0;
  std::set<std::string> componentNames;
  ManifestEntry entry;
  LineKind kind = LineKind::Entry;
  long long version = 0;
  // A line end at the close of the text starts no further line: `start` then equals the size and
  // the loop stops. An empty line before that is refused.
  while (start < text.size()) {
    const std::size_t lineStart = start;
    const std::string_view line = LineAt(text, start);
    const std::size_t end = text.find('\n', start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    // Throws, so the code after a call to it may take the line as good.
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
    if (const char* why = ReadLine(line, &kind, &entry, &version)) bad(why);
    switch (kind) {
      case LineKind::Component:
        // The name alone decides: the same component with another version is refused too.
        if (!componentNames.insert(entry.path).second) bad("names a component a second time");
        // The cast loses nothing, as ReadLine has held the version to the 32-bit range.
        components_.push_back({entry.path, static_cast<std::int32_t>(version)});
        break;
      case LineKind::Delete:
        if (!deletes_.insert(entry.path).second) bad("names a name to delete a second time");
        break;
      case LineKind::Entry:
        // Only the offset stays; `entry` is overwritten by the next line.
        lines_.push_back(lineStart);
        break;
    }
  }
  // The first line counts as well, so a text with nothing but the header passes as a manifest
  // without entries.
  if (number == 0) {
    BOOST_THROW_EXCEPTION(VerificationError(MakeFormat("The manifest %s is empty") % origin));
  }
  // The text may list components in another order, but CompareRecord matches them by position
  // against its own list sorted by name.
  std::stable_sort(components_.begin(), components_.end(),
                   [](const auto& a, const auto& b) { return a.component < b.component; });
  // A manifest this program wrote is in order already: then one pass over
  // it is all the ordering costs.
  const auto byPath = [text](std::size_t a, std::size_t b) {
    return EscapedLess(PathWordAt(text, a), PathWordAt(text, b));
  };
  if (!std::is_sorted(lines_.begin(), lines_.end(), byPath)) {
    std::stable_sort(lines_.begin(), lines_.end(), byPath);
  }
  // In sorted order, a neighbour that does not come after the one before it must have the same
  // path. Unescaped bytes are compared, so "A" and "%41" count as one path given twice.
  const auto repeated = std::adjacent_find(
      lines_.begin(), lines_.end(), [&](std::size_t a, std::size_t b) { return !byPath(a, b); });
  if (repeated != lines_.end()) {
    ReadEntry(static_cast<std::size_t>(repeated - lines_.begin()), &entry);
    BOOST_THROW_EXCEPTION(
        VerificationError(MakeFormat("The manifest %s lists \"%s\" twice") % origin % entry.path));
  }
}

void ManifestIndex::ReadEntry(std::size_t index, ManifestEntry* entry) const {
  LOG_ASSERT(index < lines_.size());
  LineKind kind = LineKind::Entry;
  long long version = 0;
  // The line is parsed anew on each call. It passed the same reading in the constructor, so a
  // failure here would mean that the text changed or went away under the index.
  const char* const why = ReadLine(LineAt(text_, lines_[index]), &kind, entry, &version);
  LOG_ASSERT(why == nullptr && kind == LineKind::Entry);
}

UpdateManifest ParseManifest(const std::string& text, const std::string& origin) {
  const ManifestIndex index(text, origin);
  UpdateManifest manifest;
  manifest.components = index.Components();
  manifest.deletes = index.Deletes();
  manifest.entries.resize(index.EntryCount());
  // ReadEntry copies the strings into the entries, so the result doesn't need `text` or the index
  // afterwards.
  for (std::size_t i = 0; i < index.EntryCount(); ++i) index.ReadEntry(i, &manifest.entries[i]);
  return manifest;
}

std::vector<ManifestEntry> ListStagedTree(const fs::path& stagedDir) {
  std::vector<ManifestEntry> entries;
  StagedTreeWalk walk(stagedDir);
  while (walk.Next()) {
    // A fresh entry for each step, because the walk's path and target hold only until its next
    // move. Size and digest keep their defaults.
    ManifestEntry entry;
    entry.kind = walk.Kind();
    entry.path = walk.Path();
    entry.target = walk.Target();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Appends the elements one at a time: "a/b" becomes `stagedDir`, then "a", then "b". It checks
// nothing, so the path should be one that IsPlainRelativePath accepted or that the walk gave.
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
  StagedFileReader reader;
  const StagedFileReader::Result& read = reader.Read(file, expectedSize, readContent);
  FileContent content;
  content.isFile = read.isFile;
  content.size = read.size;
  // The digest is a character array copied by its length, so no closing NUL is needed. Without a
  // hash the text stays empty, which tells the caller that the content was not read.
  if (read.hashed) content.sha256.assign(read.sha256, sizeof(read.sha256));
  return content;
}

UpdateManifest ManifestOfTree(const fs::path& stagedDir, const std::set<std::string>& deletes,
                              const std::list<PatchSystem::LocalVersionManifestEntry>& components) {
  UpdateManifest manifest;
  manifest.deletes = deletes;
  // The components are kept in the order given; FormatManifest sorts them when the text is
  // written.
  manifest.components.assign(components.begin(), components.end());
  StagedTreeWalk walk(stagedDir);
  StagedFileReader reader;
  while (walk.Next()) {
    ManifestEntry entry;
    entry.kind = walk.Kind();
    entry.path = walk.Path();
    entry.target = walk.Target();
    if (entry.kind == ManifestEntry::Kind::File) {
      // No expected size is passed, so no difference in size can keep the content from being read.
      // The full path is given as a function, to be built only if it is asked for.
      const StagedFileReader::Result& read = reader.ReadIn(
          walk.Folder(), walk.Name(), [&walk] { return walk.FullPath(); }, nullptr, true);
      // The walk saw a file here, but something else may have taken its name before it was opened;
      // an entry without a true size and digest must not get into the manifest.
      if (!read.isFile) {
        BOOST_THROW_EXCEPTION(PatchSystem::FileReadError(
            MakeFormat("The staged file %s changed into something else while it was read") %
            walk.FullPath()));
      }
      entry.size = read.size;
      entry.sha256.assign(read.sha256, sizeof(read.sha256));
    }
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

}  // namespace Verify
