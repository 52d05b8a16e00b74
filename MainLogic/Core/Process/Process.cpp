#include "MainLogic/Core/Process/Process.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QStringList>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/Conversions.h"

namespace Process {

using LogSystem::MakeFormat;

Params::Params() : encodedOutput(true), workDir(FromQString(QDir::currentPath())) {
  // Qt warns and answers nonsense when asked for these without the
  // application object; a record read from a document replaces them anyway.
  if (QCoreApplication::instance() == nullptr) return;
  execPath = FromQString(QCoreApplication::applicationFilePath());
  const QStringList all = QCoreApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(FromQString(all[i]));
}

std::ostream& operator<<(std::ostream& stream, const Params& params) {
  stream << "{ '" << params.execPath << "' WorkDir: '" << params.workDir << "' Arguments: { ";
  bool first = true;
  for (const std::string& argument : params.arguments) {
    if (!first) stream << " | ";
    stream << argument;
    first = false;
  }
  return stream << " } }";
}

void Exec(const Params& params) {
  const QString workDir = ToQString(params.workDir);
  QStringList arguments;
  for (const std::string& argument : params.arguments) arguments << ToQString(argument);
  const QString program = ToQString(params.execPath);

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
  deleteLater();
}

}  // namespace Detail
