/*
 * Restores SIGPIPE's default action inside the child, after fork and before exec.
 */
#include "support/ChildSignals.h"

#include <csignal>

namespace TestSupport {

void StartWithDefaultSignalActions(QProcess& process) {
  process.setChildProcessModifier([] { std::signal(SIGPIPE, SIG_DFL); });
}

}  // namespace TestSupport
