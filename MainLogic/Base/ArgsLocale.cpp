/*
 * Keeps one UTF-8 copy of the program path and hands out pointers into it by index.
 */
#include "MainLogic/Base/ArgsLocale.h"

#include "MainLogic/Platform/CommandLine.h"

ArgsLocale::ArgsLocale(char** argv) {
  copies_.push_back(Platform::ProgramPath(argv[0]));
  for (std::string& copy : copies_) argvData.push_back(copy.data());
}

char* ArgsLocale::operator[](unsigned int i) const { return argvData.at(i); }
