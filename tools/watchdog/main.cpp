// The watchdog: takes over from a launcher that has staged an update of its
// own files, applies the update once the launcher has exited, and starts the
// launcher again.
#include "tools/watchdog/RunSequence.h"

int main(int argc, char* argv[]) { return RunWatchdog(argc, argv); }
