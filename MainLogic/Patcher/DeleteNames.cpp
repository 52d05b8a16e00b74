#include "MainLogic/Patcher/DeleteNames.h"

#include <algorithm>
#include <cstddef>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;
using Platform::PathSpelling;

namespace PatchSystemTools {

namespace {

// A path text taken apart by one spelling's rules.
struct Parsed {
  enum class Kind {
    Relative,
    // Starts at a root that names one place: "/" (POSIX), "C:\" or
    // "\\server\share" (Windows).
    Rooted,
    RootRelative,
    DriveRelative,
    Device,
  };
  Kind kind = Kind::Relative;
  // For Rooted: the root, in the form its comparison takes.
  std::string root;
  // The elements after the root, "." elements and empty ones left out.
  std::vector<std::string> elements;
};

bool IsSeparator(char c, PathSpelling spelling) {
  return c == '/' || (spelling == PathSpelling::Windows && c == '\\');
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The elements of `text` from `pos` on: split at separators, empty and "."
// elements left out.
std::vector<std::string> Elements(const std::string& text, std::size_t pos, PathSpelling spelling) {
  std::vector<std::string> elements;
  std::string element;
  const auto flush = [&] {
    if (!element.empty() && element != ".") elements.push_back(element);
    element.clear();
  };
  for (; pos < text.size(); ++pos) {
    if (IsSeparator(text[pos], spelling)) {
      flush();
    } else {
      element += text[pos];
    }
  }
  flush();
  return elements;
}

// The end of the element of `text` that starts at `pos`.
std::size_t ElementEnd(const std::string& text, std::size_t pos, PathSpelling spelling) {
  while (pos < text.size() && !IsSeparator(text[pos], spelling)) ++pos;
  return pos;
}

Parsed ParseWindows(const std::string& text) {
  const PathSpelling spelling = PathSpelling::Windows;
  const auto separatorAt = [&](std::size_t i) {
    return i < text.size() && IsSeparator(text[i], spelling);
  };
  Parsed parsed;
  std::size_t pos = 0;
  if (separatorAt(0) && separatorAt(1)) {
    // "\\?\" and "\\.\" hand the rest to the object manager unchecked.
    if (text.size() >= 3 && (text[2] == '?' || text[2] == '.') &&
        (text.size() == 3 || separatorAt(3))) {
      parsed.kind = Parsed::Kind::Device;
      return parsed;
    }
    const std::size_t serverEnd = ElementEnd(text, 2, spelling);
    const std::size_t shareEnd = ElementEnd(text, serverEnd + 1, spelling);
    if (serverEnd == 2 || serverEnd >= text.size() || shareEnd == serverEnd + 1) {
      parsed.kind = Parsed::Kind::Device;
      return parsed;
    }
    parsed.kind = Parsed::Kind::Rooted;
    parsed.root = "\\\\" + AsciiLower(text.substr(2, serverEnd - 2)) + "\\" +
                  AsciiLower(text.substr(serverEnd + 1, shareEnd - serverEnd - 1));
    pos = shareEnd;
  } else if (separatorAt(0)) {
    // "\??\" is the object manager's own namespace.
    if (text.size() >= 4 && text[1] == '?' && text[2] == '?' && separatorAt(3)) {
      parsed.kind = Parsed::Kind::Device;
      return parsed;
    }
    parsed.kind = Parsed::Kind::RootRelative;
  } else if (text.size() >= 2 && IsAsciiLetter(text[0]) && text[1] == ':') {
    if (!separatorAt(2)) {
      parsed.kind = Parsed::Kind::DriveRelative;
      return parsed;
    }
    parsed.kind = Parsed::Kind::Rooted;
    parsed.root = AsciiLower(text.substr(0, 2));
    pos = 2;
  }
  parsed.elements = Elements(text, pos, spelling);
  return parsed;
}

Parsed ParsePosix(const std::string& text) {
  Parsed parsed;
  if (!text.empty() && text[0] == '/') {
    parsed.kind = Parsed::Kind::Rooted;
    parsed.root = "/";
  }
  parsed.elements = Elements(text, 0, PathSpelling::Posix);
  return parsed;
}

Parsed Parse(const std::string& text, PathSpelling spelling) {
  return spelling == PathSpelling::Windows ? ParseWindows(text) : ParsePosix(text);
}

// An element that Windows would not keep as it is written: dots and blanks
// alone ("..", "...", ". ") stand for the folder or one above it.
bool IsDotsElement(const std::string& element) {
  return element.find_first_not_of(". ") == std::string::npos;
}

// The form in which an element is compared with another.
std::string ElementKey(const std::string& element, PathSpelling spelling) {
  if (spelling == PathSpelling::Posix) return element;
  // Windows drops trailing dots and blanks and ignores letter case.
  const std::size_t end = element.find_last_not_of(". ");
  return AsciiLower(element.substr(0, end == std::string::npos ? 0 : end + 1));
}

// The elements of the destination with its ".." elements taken out as
// they go up; it is the user's own choice of folder, not a delete name.
std::vector<std::string> DestinationElements(const Parsed& destination, PathSpelling spelling) {
  std::vector<std::string> elements;
  for (const std::string& element : destination.elements) {
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else {
      elements.push_back(ElementKey(element, spelling));
    }
  }
  return elements;
}

DeleteNameReading Refused(DeleteNameFault fault) {
  DeleteNameReading reading;
  reading.fault = fault;
  return reading;
}

bool StartsWithDrive(const std::string& name) {
  return name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':';
}

}  // namespace

DeleteNameReading ReadDeleteName(const std::string& name, const std::string& destination,
                                 PathSpelling spelling) {
  if (spelling == PathSpelling::Posix &&
      (name.find('\\') != std::string::npos || StartsWithDrive(name))) {
    // No POSIX destination is one in Windows' reading: a name that Windows
    // reads as absolute is outside, and a relative one keeps its checks.
    DeleteNameReading windows = ReadDeleteName(name, std::string(), PathSpelling::Windows);
    if (windows.fault != DeleteNameFault::None) return windows;
  }
  const Parsed parsed = Parse(name, spelling);
  switch (parsed.kind) {
    case Parsed::Kind::RootRelative:
      return Refused(DeleteNameFault::RootRelative);
    case Parsed::Kind::DriveRelative:
      return Refused(DeleteNameFault::DriveRelative);
    case Parsed::Kind::Device:
      return Refused(DeleteNameFault::DevicePath);
    case Parsed::Kind::Relative:
    case Parsed::Kind::Rooted:
      break;
  }
  for (const std::string& element : parsed.elements) {
    if (element == "..") return Refused(DeleteNameFault::ParentElement);
    if (spelling == PathSpelling::Windows && IsDotsElement(element))
      return Refused(DeleteNameFault::DotsElement);
  }
  if (parsed.kind == Parsed::Kind::Relative) {
    if (parsed.elements.empty()) return Refused(DeleteNameFault::Itself);
    DeleteNameReading reading;
    reading.elements = parsed.elements;
    return reading;
  }

  const Parsed root = Parse(destination, spelling);
  if (root.kind != Parsed::Kind::Rooted || root.root != parsed.root)
    return Refused(DeleteNameFault::Outside);
  const std::vector<std::string> above = DestinationElements(root, spelling);
  const std::size_t common = std::min(above.size(), parsed.elements.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (ElementKey(parsed.elements[i], spelling) != above[i])
      return Refused(DeleteNameFault::Outside);
  }
  if (parsed.elements.size() == above.size()) return Refused(DeleteNameFault::Itself);
  if (parsed.elements.size() < above.size()) return Refused(DeleteNameFault::Above);
  DeleteNameReading reading;
  reading.elements.assign(parsed.elements.begin() + static_cast<std::ptrdiff_t>(above.size()),
                          parsed.elements.end());
  return reading;
}

DeleteNameReading ReadDeleteNameNatively(const std::string& name, const std::string& destination) {
  return ReadDeleteName(name, destination, Platform::kNativePathSpelling);
}

std::string DeleteNameFaultText(DeleteNameFault fault, const fs::path& destination) {
  switch (fault) {
    case DeleteNameFault::None:
      return std::string();
    case DeleteNameFault::Itself:
      return (MakeFormat("denotes the destination %s itself") % destination).str();
    case DeleteNameFault::Above:
      return (MakeFormat("denotes a folder that holds the destination %s") % destination).str();
    case DeleteNameFault::Outside:
      return (MakeFormat("lies outside %s") % destination).str();
    case DeleteNameFault::ParentElement:
      return (MakeFormat("holds \"..\", which can lead outside %s") % destination).str();
    case DeleteNameFault::DotsElement:
      return (MakeFormat("holds an element of dots alone, which Windows reads as \".\" or "
                         "\"..\"; it can lead outside %s") %
              destination)
          .str();
    case DeleteNameFault::RootRelative:
      return (MakeFormat("starts at the root of a drive, outside %s") % destination).str();
    case DeleteNameFault::DriveRelative:
      return (MakeFormat("is relative to a drive's current folder, outside %s") % destination)
          .str();
    case DeleteNameFault::DevicePath:
      return (MakeFormat("is a device path, outside %s") % destination).str();
  }
  return std::string();
}

fs::path DeleteTarget(const fs::path& destination, const std::string& name, std::string* refusal) {
  const DeleteNameReading reading =
      ReadDeleteNameNatively(name, fs::absolute(destination).string());
  if (reading.fault != DeleteNameFault::None) {
    *refusal = DeleteNameFaultText(reading.fault, destination);
    return fs::path();
  }
  fs::path target = destination;
  for (const std::string& element : reading.elements) target /= fs::path(element);

  // A folder on the way that is a link leading outside would take the
  // deletion there. A destination that does not exist holds no links.
  boost::system::error_code error;
  const fs::path root = fs::canonical(destination, error);
  if (error) return target;
  fs::path folder = destination;
  for (std::size_t i = 0; i + 1 < reading.elements.size(); ++i) {
    folder /= fs::path(reading.elements[i]);
    if (!fs::is_symlink(fs::symlink_status(folder, error))) continue;
    const fs::path resolved = fs::weakly_canonical(folder, error);
    const fs::path inside = resolved.lexically_relative(root);
    if (error || inside.empty() || *inside.begin() == "..") {
      *refusal =
          (MakeFormat("passes through the link %s, which leads outside %s") % folder % destination)
              .str();
      return fs::path();
    }
  }
  return target;
}

fs::path CheckedDeleteTarget(const fs::path& destination, const std::string& name) {
  std::string refusal;
  fs::path target = DeleteTarget(destination, name, &refusal);
  if (target.empty()) {
    BOOST_THROW_EXCEPTION(
        PatchSystem::IoError(MakeFormat("The name \"%s\" to delete %s") % name % refusal)
        << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(name));
  }
  return target;
}

}  // namespace PatchSystemTools
