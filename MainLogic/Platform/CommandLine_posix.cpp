// On POSIX the arguments are the bytes main() was given: file names are
// bytes, and this program's narrow text is UTF-8.
#include "CommandLine.h"

namespace Platform {

std::string ProgramPath(const char* argv0) { return argv0 == nullptr ? std::string() : argv0; }

bool ProgramArguments(int argc, char** argv, std::vector<std::string>* arguments) {
  arguments->clear();
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments->emplace_back(argv[i]);
  return true;
}

}  // namespace Platform
