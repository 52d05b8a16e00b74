// The session number on Windows. ProcessIdToSessionId is looked up at run
// time, as systems without terminal services lack it.
#include <windows.h>

#include "Detail/Win32Text.h"
#include "Session.h"

namespace Platform {

bool CurrentSessionNumber(std::uint32_t* session) {
  using ProcessIdToSessionIdFunction = BOOL(WINAPI*)(DWORD, DWORD*);
  const auto function =
      Detail::KernelFunction<ProcessIdToSessionIdFunction>("ProcessIdToSessionId");
  if (function == nullptr) return false;
  DWORD number = 0;
  if (!function(GetCurrentProcessId(), &number)) number = 0;
  *session = number;
  return true;
}

}  // namespace Platform
