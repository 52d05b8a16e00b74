#include "MainLogic/Core/Process/Params.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include "MainLogic/Core/Process/BracedList.h"
#include "MainLogic/Misc/Conversions.h"

namespace Process {

Params::Params() : encodedOutput(true), workDir(FromQString(QDir::currentPath())) {
  // Qt warns and answers nonsense when asked for these without the
  // application object; a record read from a document replaces them anyway.
  if (QCoreApplication::instance() == nullptr) return;
  execPath = FromQString(QCoreApplication::applicationFilePath());
  const QStringList all = QCoreApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(FromQString(all[i]));
}

std::ostream& operator<<(std::ostream& stream, const Params& params) {
  stream << "{ '" << params.execPath << "' WorkDir: '" << params.workDir << "' Arguments: ";
  return WriteBracedList(stream, params.arguments) << " }";
}

}  // namespace Process
