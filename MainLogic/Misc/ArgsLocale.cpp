#include "MainLogic/Misc/ArgsLocale.h"

#include <cstring>

#include <QByteArray>
#include <QString>

#include "MainLogic/Core/Log.h"

ArgsLocale::ArgsLocale(char** argv) {
  const QByteArray utf8 = QString::fromLocal8Bit(argv[0], -1).toUtf8();
  char* copy = new char[static_cast<size_t>(utf8.size()) + 1];
  std::memcpy(copy, utf8.constData(), static_cast<size_t>(utf8.size()) + 1);
  argvData.push_back(copy);
}

ArgsLocale::~ArgsLocale() {
  for (char* copy : argvData) delete[] copy;
}

char* ArgsLocale::operator[](unsigned int i) const {
  // clang-format off
  LOG_ASSERT(i <argvData.size());
  // clang-format on
  // Reached only when no exit hook ended the process.
  return i < argvData.size() ? argvData[i] : nullptr;
}
