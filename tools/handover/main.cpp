// watchdog-handover: the launcher kit's hand-over as a command line.
#include <iostream>
#include <string>
#include <vector>

#include "tools/handover/HandoverCommand.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Handover::Run(arguments, std::cout, std::cerr);
}
