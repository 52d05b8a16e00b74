#include "MainLogic/Platform/DetachedProcess.h"

#include <windows.h>

namespace Platform {

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
  return wide;
}

}  // namespace

bool StartDetachedWithInput(const std::vector<std::string>& arguments, const std::string& workDir,
                            const std::string& input) {
  if (arguments.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
  // Only the program's end is inherited; ours must not keep its input open.
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  const std::wstring program = Widen(arguments[0]);
  std::wstring commandLine = Widen(QuoteWindowsCommandLine(arguments));
  const std::wstring dir = Widen(workDir);
  PROCESS_INFORMATION info = {};
  const BOOL started = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr,
                                      dir.empty() ? nullptr : dir.c_str(), &startup, &info);
  const DWORD error = GetLastError();
  CloseHandle(readEnd);
  if (!started) {
    CloseHandle(writeEnd);
    SetLastError(error);
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  size_t written = 0;
  while (written < input.size()) {
    DWORD chunk = 0;
    const DWORD wanted =
        static_cast<DWORD>(input.size() - written > 0x10000 ? 0x10000 : input.size() - written);
    if (!WriteFile(writeEnd, input.data() + written, wanted, &chunk, nullptr) || chunk == 0) break;
    written += chunk;
  }
  CloseHandle(writeEnd);
  return true;
}

}  // namespace Platform
