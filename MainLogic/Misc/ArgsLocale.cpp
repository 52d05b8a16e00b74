#include "MainLogic/Misc/ArgsLocale.h"

#include <cstddef>

#include <QByteArray>
#include <QString>

#include "MainLogic/Core/Log.h"

ArgsLocale::ArgsLocale(char** argv) {
  const QByteArray utf8 = QString::fromLocal8Bit(argv[0], -1).toUtf8();
  copies_.emplace_back(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  for (std::string& copy : copies_) argvData.push_back(copy.data());
}

char* ArgsLocale::operator[](unsigned int i) const {
  // clang-format off
  LOG_ASSERT(i <argvData.size());
  // clang-format on
  // Reached only when no exit hook ended the process.
  return i < argvData.size() ? argvData[i] : nullptr;
}
