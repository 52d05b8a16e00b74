// The POSIX system facts: the distribution's own name for itself, the kernel
// release and the word width of this build.
#include <sys/utsname.h>

#include <cerrno>
#include <fstream>

#include "SystemDescription.h"

namespace Platform {

namespace {

// The value of an os-release assignment: shell-like, optionally in double
// or single quotes, with backslash escapes inside double quotes.
std::string UnquoteOsReleaseValue(const std::string& raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    return raw.substr(1, raw.size() - 2);
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string value;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return raw;
}

// PRETTY_NAME from the first os-release file that exists; empty when none
// names it.
std::string ReadPrettyName() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string key = "PRETTY_NAME=";
      if (line.compare(0, key.size(), key) == 0)
        return UnquoteOsReleaseValue(line.substr(key.size()));
    }
    return std::string();
  }
  return std::string();
}

}  // namespace

SystemRecord ProbeSystem() {
  const int savedErrno = errno;
  SystemRecord record;
  record.isWindows = false;
  struct utsname names;
  const bool haveNames = ::uname(&names) == 0;
  if (haveNames) record.posix.kernelRelease = names.release;
  record.posix.prettyName = ReadPrettyName();
  if (record.posix.prettyName.empty() && haveNames) record.posix.prettyName = names.sysname;
  record.posix.wordBits = static_cast<int>(sizeof(void*) * 8);
  errno = savedErrno;
  return record;
}

}  // namespace Platform
