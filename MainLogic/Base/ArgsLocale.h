// The program path from the command line, as UTF-8.
#pragma once

#include <string>
#include <vector>

// Holds the program's path as UTF-8 in place of argv[0]: the path the system
// names the executable by (Platform::ProgramPath; on Windows the wide module
// name, as the narrow argv[0] is in the ANSI code page), empty when it can't
// tell.
class ArgsLocale {
 public:
  explicit ArgsLocale(char** argv);
  ArgsLocale(const ArgsLocale&) = delete;
  ArgsLocale& operator=(const ArgsLocale&) = delete;

  // The copy of argument `i`; throws std::out_of_range for an index beyond
  // the copies held (a mistake of the caller's: this layer lies below the
  // log and its assertion report).
  char* operator[](unsigned int i) const;

 private:
  // The copies, and a pointer to each of them for the argv-style access;
  // neither vector changes after the constructor, so the pointers stay valid.
  std::vector<std::string> copies_;
  std::vector<char*> argvData;
};
