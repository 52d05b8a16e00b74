#include <windows.h>

#include <utility>

#include "ScopedHandle.h"
#include "StandardInput.h"

namespace Platform {

bool ReleaseStandardInput() {
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle nullDevice(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nullDevice.Valid()) return false;
  const HANDLE previous = GetStdHandle(STD_INPUT_HANDLE);
  if (!SetStdHandle(STD_INPUT_HANDLE, nullDevice.Get())) return false;
  // The C runtime's descriptor 0 still owns the previous handle; it stays
  // open, but no process started from now on gets it.
  if (previous != nullptr && previous != INVALID_HANDLE_VALUE)
    SetHandleInformation(previous, HANDLE_FLAG_INHERIT, 0);
  // Standard input for the rest of the process's life: held by the
  // process, not by this call.
  static ScopedHandle held;
  held = std::move(nullDevice);
  return true;
}

}  // namespace Platform
