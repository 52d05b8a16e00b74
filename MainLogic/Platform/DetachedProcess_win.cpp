#include "MainLogic/Platform/DetachedProcess.h"

#include <windows.h>

#include "Detail/Win32Text.h"
#include "ScopedHandle.h"

namespace Platform {

bool StartDetachedWithInput(const std::vector<std::string>& arguments, const std::string& workDir,
                            const std::string& input) {
  if (arguments.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readHandle = nullptr;
  HANDLE writeHandle = nullptr;
  if (!CreatePipe(&readHandle, &writeHandle, &inherit, 0)) return false;
  ScopedHandle readEnd(readHandle);
  const ScopedHandle writeEnd(writeHandle);
  // Only the program's end is inherited; ours must not keep its input open.
  SetHandleInformation(writeEnd.Get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd.Get();
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  // Text that is not UTF-8 is refused rather than started as another path.
  std::wstring program, commandLine, dir;
  if (!Detail::WideFromUtf8(arguments[0], &program) ||
      !Detail::WideFromUtf8(QuoteWindowsCommandLine(arguments), &commandLine) ||
      !Detail::WideFromUtf8(workDir, &dir)) {
    return false;
  }
  PROCESS_INFORMATION info = {};
  const BOOL started = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr,
                                      dir.empty() ? nullptr : dir.c_str(), &startup, &info);
  // The owners keep the last error, so a failed start's error survives.
  readEnd.Reset();
  if (!started) return false;
  ScopedHandle(info.hThread).Reset();
  ScopedHandle(info.hProcess).Reset();

  size_t written = 0;
  while (written < input.size()) {
    DWORD chunk = 0;
    const DWORD wanted =
        static_cast<DWORD>(input.size() - written > 0x10000 ? 0x10000 : input.size() - written);
    if (!WriteFile(writeEnd.Get(), input.data() + written, wanted, &chunk, nullptr) || chunk == 0)
      break;
    written += chunk;
  }
  return true;
}

}  // namespace Platform
