// watchdog-handover: the launcher kit's hand-over as a command line.
#include <iostream>
#include <string>
#include <vector>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Platform/CommandLine.h"
#include "tools/handover/HandoverCommand.h"

int main(int argc, char* argv[]) {
  // Paths arrive as UTF-8 text, and the records carry them so.
  UseUtf8Paths();
  // As the system handed them over: on Windows the narrow argv is in the
  // ANSI code page, where most of the world's folder names become "?".
  std::vector<std::string> arguments;
  if (!Platform::ProgramArguments(argc, argv, &arguments)) {
    std::cerr << "watchdog-handover: the command line is not valid Unicode\n";
    return Handover::kUsageError;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return Handover::Run(arguments, std::cout, std::cerr);
}
