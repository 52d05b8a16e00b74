/*
 * Starts the program with CreateProcessW and reads its two pipes at the same time, errors on a
 * second thread and output on the calling one. Read one after the other, a child blocked on the
 * full unread pipe would never end the first. A failure up to the start returns with started false
 * and exitCode -1.
 */
#include <windows.h>

#include <thread>

#include "MainLogic/Platform/DetachedProcess.h"
#include "MainLogic/Platform/Detail/Win32Text.h"
#include "MainLogic/Platform/ScopedHandle.h"
#include "support/CapturingRun.h"

namespace TestSupport {

namespace {

// Reads `pipe` until every writer has closed it.
void ReadToEnd(HANDLE pipe, std::string* text) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text->append(buffer, got);
}

}  // namespace

CapturedRun RunCapturingOutput(const std::string& program,
                               const std::vector<std::string>& arguments) {
  CapturedRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ends[4] = {};
  if (!CreatePipe(&ends[0], &ends[1], &inherit, 0)) return run;
  Platform::ScopedHandle outRead(ends[0]), outWrite(ends[1]);
  if (!CreatePipe(&ends[2], &ends[3], &inherit, 0)) return run;
  Platform::ScopedHandle errRead(ends[2]), errWrite(ends[3]);
  // Both ends were created inheritable; the child should get the write ends only, since a read end
  // of its own would keep the pipe from breaking when this side closes.
  SetHandleInformation(outRead.Get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.Get(), HANDLE_FLAG_INHERIT, 0);

  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::wstring wideProgram, commandLine;
  if (!Platform::Detail::WideFromUtf8(program, &wideProgram) ||
      !Platform::Detail::WideFromUtf8(Platform::QuoteWindowsCommandLine(all), &commandLine))
    return run;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite.Get();
  startup.hStdError = errWrite.Get();
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line, so it gets the string's own buffer.
  const BOOL started = CreateProcessW(wideProgram.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &info);
  // ReadFile sees the end only once this process's write ends are closed too.
  outWrite.Reset();
  errWrite.Reset();
  if (!started) return run;
  const Platform::ScopedHandle process(info.hProcess);
  const Platform::ScopedHandle thread(info.hThread);
  run.started = true;

  std::thread errors(ReadToEnd, errRead.Get(), &run.err);
  ReadToEnd(outRead.Get(), &run.out);
  // The thread writes into run.err, so it must end before `run` is returned.
  errors.join();
  WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = 0;
  // The cast brings back negative codes: 4294967254 becomes -42.
  if (GetExitCodeProcess(process.Get(), &code)) run.exitCode = static_cast<int>(code);
  return run;
}

}  // namespace TestSupport
