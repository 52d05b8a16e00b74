// Console colours by log level, restored after every line and at exit.
#pragma once

#include <cstdint>
#include <ostream>

#include "MainLogic/Core/Log.h"

namespace LogSystem::Detail {

// True once ConsoleColour::Init found a console behind standard output.
extern bool g_consoleActive;
// The standard output's attributes as Init found them.
extern std::uint16_t g_consoleDefaultAttributes;

// The text attributes a line of `level` is shown with: 3 Private, 6 Debug,
// 7 Message, 12 Warning, 0xC0 Critical, 15 for any other value.
std::uint16_t AttributesForLevel(std::int32_t level);

// The process-wide lock around colour changes.
struct Locker {
  static void Lock();
  static void Unlock();
};

// Colours one write to `stream` by `level` and restores the previous colour
// when destroyed. Does nothing when no console was found, or when the
// stream's own handle is not a console (standard output a console but
// standard error redirected): such lines are written without colours.
class ConsoleColour {
 public:
  ConsoleColour(std::ostream& stream, LogLevel::T level);
  ~ConsoleColour();
  ConsoleColour(const ConsoleColour&) = delete;
  ConsoleColour& operator=(const ConsoleColour&) = delete;

  // Finds the console once per process: stores its attributes, switches it
  // to bright white and registers the restoring of the attributes at exit.
  static void Init();

 private:
  bool active_ = false;
  bool toError_ = false;
  std::uint16_t previous_ = 0;
};

}  // namespace LogSystem::Detail
