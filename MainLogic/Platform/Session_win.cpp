// The session number on Windows. ProcessIdToSessionId is looked up at run
// time, as systems without terminal services lack it.
#include <windows.h>

#include "Session.h"

namespace Platform {

bool CurrentSessionNumber(std::uint32_t* session) {
  using ProcessIdToSessionIdFunction = BOOL(WINAPI*)(DWORD, DWORD*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  // Through the generic function pointer type, which converts to any
  // other without a warning.
  const auto function = reinterpret_cast<ProcessIdToSessionIdFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "ProcessIdToSessionId")));
  if (function == nullptr) return false;
  DWORD number = 0;
  if (!function(GetCurrentProcessId(), &number)) number = 0;
  *session = number;
  return true;
}

}  // namespace Platform
