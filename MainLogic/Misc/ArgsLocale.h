// The program path from the command line, as UTF-8.
#pragma once

#include <string>
#include <vector>

// Holds a UTF-8 copy of argv[0], decoded from the local 8-bit code page.
class ArgsLocale {
 public:
  explicit ArgsLocale(char** argv);
  ArgsLocale(const ArgsLocale&) = delete;
  ArgsLocale& operator=(const ArgsLocale&) = delete;

  // The copy of argument `i`; an index beyond the copies held is a failed
  // check (the process ends in the assertion report).
  char* operator[](unsigned int i) const;

 private:
  // The copies, and a pointer to each of them for the argv-style access;
  // neither vector changes after the constructor, so the pointers stay valid.
  std::vector<std::string> copies_;
  std::vector<char*> argvData;
};
