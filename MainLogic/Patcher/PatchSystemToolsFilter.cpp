#include "MainLogic/Patcher/PatchSystemTools.h"

#include <cstddef>
#include <utility>

#include <boost/algorithm/string/replace.hpp>

#include "MainLogic/Core/Log.h"

namespace fs = boost::filesystem;

using LogSystem::MakeFormat;

namespace PatchSystemTools {

namespace {

bool IsSeparator(fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; }

// The text of `p` relative to `base` as the filter matches it: RelativePath
// of the parent joined with the file name. The entries of a copy are `base`,
// a separator and a clean relative path, which is then the answer itself;
// every other shape takes the long way.
std::string RelativeText(const fs::path& p, const fs::path& base) {
  const fs::path::string_type& text = p.native();
  const fs::path::string_type& prefix = base.native();
  if (!prefix.empty() && !IsSeparator(prefix.back()) && text.size() > prefix.size() + 1 &&
      IsSeparator(text[prefix.size()]) &&
      SamePathText(fs::path(text.substr(0, prefix.size())), base)) {
    const fs::path::string_type rest = text.substr(prefix.size() + 1);
    bool clean = !IsSeparator(rest.back());
    for (std::size_t i = 0; clean && i < rest.size(); ++i) {
      // Only the separator that the path append operator puts between
      // elements, never two in a row, never a "." or ".." element.
      if (rest[i] == '/' && rest[i] != fs::path::preferred_separator) clean = false;
      if (IsSeparator(rest[i]) && (i == 0 || IsSeparator(rest[i - 1]))) clean = false;
      if (rest[i] == '.' && (i == 0 || IsSeparator(rest[i - 1]))) {
        const bool dotElement =
            i + 1 == rest.size() || IsSeparator(rest[i + 1]) ||
            (rest[i + 1] == '.' && (i + 2 == rest.size() || IsSeparator(rest[i + 2])));
        if (dotElement) clean = false;
      }
    }
    if (clean) return fs::path(rest).string();
  }
  return (RelativePath(p.parent_path(), base) / p.filename()).string();
}

}  // namespace

FileMask::FileMask(int type, std::string mask) : type(type), mask(std::move(mask)) {}

bool FileMask::Matches(const std::string& relativeText) const {
  // Built once per mask text instead of once per entry: large trees test
  // every entry against every mask.
  if (regex_.empty() || compiledMask_ != mask) {
    regex_.assign(MaskToRegex(mask), boost::regex::perl | boost::regex::icase);
    compiledMask_ = mask;
  }
  return boost::regex_match(relativeText, regex_);
}

void FileFilter::AddExcludeMask(const std::string& mask) {
  masks.emplace_back(FileMask::Exclude, mask);
}

void FileFilter::AddIncludeMask(const std::string& mask) {
  masks.emplace_back(FileMask::Include, mask);
}

bool FileFilter::IsIncluded(const std::string& pathText) const {
  const fs::path p(pathText);
  const std::string relative = RelativeText(p, baseDir);
  for (const FileMask& mask : masks) {
    if (!mask.Matches(relative)) continue;
    if (mask.type == FileMask::Include) {
      LOG_MSG(Debug, MakeFormat("-- file %s included by mask %s") % relative % mask.mask);
      return true;
    }
    if (mask.type == FileMask::Exclude) {
      LOG_MSG(Debug, MakeFormat("-- file %s excluded by mask %s") % relative % mask.mask);
      return false;
    }
  }
  if (LogSystem::IsLogged(LogSystem::LogLevel::Debug)) {
    // One line per file of an update: built without a format.
    LogSystem::Log(LogSystem::LogLevel::Debug,
                   "-- file " + relative + " doesn't match by component's filefilter");
  }
  return true;
}

std::string MaskToRegex(const std::string& mask) {
  std::string regex = mask;
  // The backslash goes first, so that the backslashes added for the other
  // characters are not doubled.
  for (const char* special : {"\\", "^", ".", "$", "|", "(", ")", "[", "]", "*", "+", "?", "/"}) {
    boost::algorithm::replace_all(regex, special, std::string("\\") + special);
  }
  boost::algorithm::replace_all(regex, "\\?", ".");
  boost::algorithm::replace_all(regex, "\\*", ".*");
  return "^" + regex + "$";
}

bool SamePathText(const fs::path& a, const fs::path& b) {
  const fs::path::string_type& x = a.native();
  const fs::path::string_type& y = b.native();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i] && !(IsSeparator(x[i]) && IsSeparator(y[i]))) return false;
  }
  return true;
}

fs::path RelativePath(const fs::path& p, const fs::path& base) {
  if (base.empty()) return p;
  fs::path result;
  fs::path current = p;
  while (!current.empty() && !SamePathText(current, base)) {
    result = current.filename() / result;
    fs::path parent = current.parent_path();
    // Every parent is shorter than its child; anything else would loop.
    if (parent.native().size() >= current.native().size()) break;
    current.swap(parent);
  }
  return result;
}

}  // namespace PatchSystemTools
