#include "MainLogic/Platform/DetachedProcess.h"

#include <windows.h>

#include <vector>

#include "Detail/Win32Text.h"
#include "ScopedHandle.h"

namespace Platform {

namespace {

// Owns a process creation attribute list that names the only handles a new
// process inherits. Move-only; the storage moves with it.
class InheritedHandleList {
 public:
  InheritedHandleList() = default;
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (initialized_) DeleteProcThreadAttributeList(List());
  }

  // False with the reason in the last error. The handles must be
  // inheritable, different, and stay open until the process is created.
  bool Init(const std::vector<HANDLE>& handles) {
    handles_ = handles;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    storage_.assign(size, 0);
    if (!InitializeProcThreadAttributeList(List(), 1, 0, &size)) return false;
    initialized_ = true;
    return UpdateProcThreadAttribute(List(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST List() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialized_ = false;
};

}  // namespace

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

  // Its standard output and error: nothing that a caller of ours might wait
  // on to be closed.
  const ScopedHandle nullDevice(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            OPEN_EXISTING, 0, nullptr));
  if (!nullDevice.Valid()) return false;
  // Only these two are inherited, whatever else of ours is inheritable.
  InheritedHandleList inherited;
  if (!inherited.Init({readEnd.Get(), nullDevice.Get()})) return false;

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = readEnd.Get();
  startup.StartupInfo.hStdOutput = nullDevice.Get();
  startup.StartupInfo.hStdError = nullDevice.Get();
  startup.lpAttributeList = inherited.List();

  // Text that is not UTF-8 is refused rather than started as another path.
  std::wstring program, commandLine, dir;
  if (!Detail::WideFromUtf8(arguments[0], &program) ||
      !Detail::WideFromUtf8(QuoteWindowsCommandLine(arguments), &commandLine) ||
      !Detail::WideFromUtf8(workDir, &dir)) {
    return false;
  }
  PROCESS_INFORMATION info = {};
  // A process group of its own, so a Ctrl+C in the launcher's console does
  // not reach it, and a console of its own without a window, so it outlives
  // the launcher's console. Outside the launcher's job where the job allows
  // it: a job that kills its processes when the launcher ends would
  // otherwise take the watchdog along.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  const auto create = [&](DWORD extra) {
    return CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags | extra,
                          nullptr, dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                          &info);
  };
  BOOL started = create(CREATE_BREAKAWAY_FROM_JOB);
  // A job that does not let its processes go refuses the start as such.
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) started = create(0);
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
