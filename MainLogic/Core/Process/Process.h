// Starting a process detached from this one, and the process object of the
// launcher's side. The record that describes a process is in Params.h.
#pragma once

#include <QObject>
#include <QProcess>

#include "MainLogic/Core/Process/Params.h"

namespace Process {

// Starts the process that `params` describes, detached: it is neither waited
// for nor tracked, and outlives this one. The three strings are decoded as
// UTF-8; every argument reaches the process as one argument. Logs
// "Process %s started" at Message with the record's text form. Throws
// Process::ExecError "Error with executing process: %s" (the record's text
// form) when the start fails; nothing is logged then.
void Exec(const Params& params);

}  // namespace Process

namespace Detail {

// A process object that deletes itself once its process has finished. This
// program starts its processes through the static detached start and never
// creates one; it is kept for the launcher's side of the same library.
class QProcessDetachable : public QProcess {
  Q_OBJECT

 public:
  explicit QProcessDetachable(QObject* parent = nullptr);

 private slots:
  // Deletes this object (once control has returned to the event loop, as
  // the object is still inside its own signal when this runs).
  void OnFinished(int exitCode, QProcess::ExitStatus exitStatus);
};

}  // namespace Detail
