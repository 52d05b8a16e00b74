#include "Console.h"

#include <mutex>

namespace Platform {

bool GetConsoleAttributes(StdStream stream, std::uint16_t* attributes) { return false; }
bool SetConsoleAttributes(StdStream stream, std::uint16_t attributes) { return false; }

namespace {
std::recursive_mutex& ConsoleMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
}  // namespace

void LockConsole() { ConsoleMutex().lock(); }
void UnlockConsole() { ConsoleMutex().unlock(); }

}  // namespace Platform
