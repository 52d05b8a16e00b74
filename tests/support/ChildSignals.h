// Signal dispositions of a child process started through QProcess.
#pragma once

#include <QProcess>

namespace TestSupport {

// Makes `process` start its program with the default action of the signals
// that a QProcess parent ignores itself (SIGPIPE): an ignored signal stays
// ignored across exec, and a test of how a program copes with a signal must
// not inherit the parent's protection. Windows has no signals: nothing to
// do there.
void StartWithDefaultSignalActions(QProcess& process);

}  // namespace TestSupport
