#include "MainLogic/Core/Process/Params.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Core/Process/BracedList.h"
#include "MainLogic/Platform/Environment.h"

namespace Process {

Params::Params() : workDir(FromQString(QDir::currentPath())) {
  // Qt warns and answers nonsense when asked for these without the
  // application object: the system still names the executable, the
  // arguments are not known then. A record read from a document replaces
  // them anyway.
  if (QCoreApplication::instance() == nullptr) {
    execPath = Platform::CurrentExecutablePath();
    return;
  }
  execPath = FromQString(QCoreApplication::applicationFilePath());
  const QStringList all = QCoreApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(FromQString(all[i]));
}

std::ostream& operator<<(std::ostream& stream, const Params& params) {
  stream << "{ '" << params.execPath << "' WorkDir: '" << params.workDir << "' Arguments: ";
  return WriteBracedList(stream, params.arguments) << " }";
}

}  // namespace Process
