// Read from the process's own environment block, in UTF-16.
#include <windows.h>

#include <cstring>
#include <string>

#include "Environment.h"

namespace Platform {

bool EnvironmentVariableIsSet(const char* name) {
  const DWORD savedError = GetLastError();
  const std::wstring wideName(name, name + strlen(name));
  // Asked with no room for the value: the size it needs (at least 1, the
  // terminator) when it exists, 0 when it does not.
  wchar_t none[1];
  const bool set = GetEnvironmentVariableW(wideName.c_str(), none, 0) != 0;
  SetLastError(savedError);
  return set;
}

}  // namespace Platform
