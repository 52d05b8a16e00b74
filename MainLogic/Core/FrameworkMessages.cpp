// The framework's messages as log lines: its warnings (a file it cannot
// open, a lock it cannot take) tell the cause of failures that our own lines
// only report, so they belong in the same log.
#include <QString>
#include <QtGlobal>

#include "MainLogic/Core/Log.h"

namespace LogSystem {

namespace {

LogLevel::T LevelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return LogLevel::Debug;
    case QtInfoMsg:
      return LogLevel::Message;
    case QtWarningMsg:
    case QtCriticalMsg:
      return LogLevel::Warning;
    case QtFatalMsg:
      return LogLevel::Critical;
  }
  return LogLevel::Warning;
}

void LogFrameworkMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const LogLevel::T level = LevelOf(type);
  if (!IsLogged(level)) return;
  Log(level, text.toStdString());
}

}  // namespace

void RouteFrameworkMessages() { qInstallMessageHandler(&LogFrameworkMessage); }

}  // namespace LogSystem
