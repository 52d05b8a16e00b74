// The watchdog: takes over from a launcher that has staged an update of its
// own files, applies the update once the launcher has exited, and starts the
// launcher again.
#include <iostream>
#include <string>
#include <vector>

#include "MainLogic/Platform/CommandLine.h"
#include "tools/watchdog/RunSequence.h"
#include "tools/watchdog/Usage.h"

int main(int argc, char* argv[]) {
  // The options as the system handed them over: on Windows the narrow argv
  // is in the ANSI code page. The run takes main()'s own arguments, from
  // which the application object finds the same wide command line itself.
  std::vector<std::string> arguments;
  if (Platform::ProgramArguments(argc, argv, &arguments)) {
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int count = static_cast<int>(arguments.size());
    if (const auto code = AnswerInformationRequest(count, pointers.data(), std::cout)) return *code;
  }
  return RunWatchdog(argc, argv);
}
