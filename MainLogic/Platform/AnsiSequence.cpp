// The ANSI form of Windows console text attributes.
#include "Console.h"

namespace Platform {

namespace {

// Windows orders the colour bits blue, green, red; ANSI orders them red,
// green, blue.
int AnsiColourIndex(unsigned bits) {
  return ((bits & 0x4) != 0 ? 1 : 0) | ((bits & 0x2) != 0 ? 2 : 0) | ((bits & 0x1) != 0 ? 4 : 0);
}

}  // namespace

std::string AnsiSequenceFor(std::uint16_t attributes) {
  const unsigned foreground = attributes & 0x0Fu;
  const unsigned background = (attributes >> 4) & 0x0Fu;
  const int foregroundCode = ((foreground & 0x8) != 0 ? 90 : 30) + AnsiColourIndex(foreground);
  const int backgroundCode = ((background & 0x8) != 0 ? 100 : 40) + AnsiColourIndex(background);
  return "\x1b[0;" + std::to_string(foregroundCode) + ";" + std::to_string(backgroundCode) + "m";
}

}  // namespace Platform
