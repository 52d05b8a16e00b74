#include "support/ChildSignals.h"

namespace TestSupport {

// A write into a pipe without reader fails with an error there; no signal
// is sent.
void StartWithDefaultSignalActions(QProcess&) {}

}  // namespace TestSupport
