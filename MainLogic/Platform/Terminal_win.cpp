// A console input handle is a character device; so is NUL, which a console
// mode call tells apart from a real console.
#include <windows.h>

#include "Terminal.h"

namespace Platform {

bool StandardInputIsTerminal() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(input) != FILE_TYPE_CHAR) return false;
  DWORD mode = 0;
  return GetConsoleMode(input, &mode) != 0;
}

}  // namespace Platform
