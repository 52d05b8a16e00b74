/*
 * Turns a Params record into a detached process through Qt, reporting failure by exception, and
 * gives a QProcess subclass its self-deletion.
 */
#include "MainLogic/Core/Process/Process.h"

#include <QString>
#include <QStringList>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"

namespace Process {

using LogSystem::MakeFormat;

void Exec(const Params& params) {
  const QString workDir = ToQString(params.workDir);
  QStringList arguments;
  for (const std::string& argument : params.arguments) arguments << ToQString(argument);
  const QString program = ToQString(params.execPath);

  // The null argument means the new process's id is not asked for. A failed start throws here,
  // before the success line is logged.
  if (!QProcess::startDetached(program, arguments, workDir, nullptr)) {
    BOOST_THROW_EXCEPTION(ExecError(MakeFormat("Error with executing process: %s") % params));
  }
  LOG_MSG(Message, MakeFormat("Process %s started") % params);
}

}  // namespace Process

namespace Detail {

QProcessDetachable::QProcessDetachable(QObject* parent) : QProcess(parent) {
  connect(this, &QProcess::finished, this, &QProcessDetachable::OnFinished);
}

void QProcessDetachable::OnFinished(int /*exitCode*/, QProcess::ExitStatus /*exitStatus*/) {
  // Instances must be created with new, since this ends in a delete.
  deleteLater();
}

}  // namespace Detail
