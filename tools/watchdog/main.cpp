// The watchdog: takes over from a launcher that has staged an update of its
// own files, applies the update once the launcher has exited, and starts the
// launcher again.
#include <iostream>

#include "tools/watchdog/RunSequence.h"
#include "tools/watchdog/Usage.h"

int main(int argc, char* argv[]) {
  if (const auto code = AnswerInformationRequest(argc, argv, std::cout)) return *code;
  return RunWatchdog(argc, argv);
}
