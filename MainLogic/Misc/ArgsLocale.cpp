#include "MainLogic/Misc/ArgsLocale.h"

#include "MainLogic/Core/Log.h"
#include "MainLogic/Platform/CommandLine.h"

ArgsLocale::ArgsLocale(char** argv) {
  copies_.push_back(Platform::ProgramPath(argv[0]));
  for (std::string& copy : copies_) argvData.push_back(copy.data());
}

char* ArgsLocale::operator[](unsigned int i) const {
  // clang-format off
  LOG_ASSERT(i <argvData.size());
  // clang-format on
  // Reached only when no exit hook ended the process.
  return i < argvData.size() ? argvData[i] : nullptr;
}
