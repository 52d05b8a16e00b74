// Other processes as Windows tells of them: a Toolhelp snapshot for the
// parent, a process handle for the image name, the creation time and the
// command line.
#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "Detail/Win32Text.h"
#include "ProcessInfo.h"
#include "ScopedHandle.h"

namespace Platform {

namespace {

// Keeps the thread's last error as the caller left it.
class KeptLastError {
 public:
  KeptLastError() : saved_(GetLastError()) {}
  KeptLastError(const KeptLastError&) = delete;
  KeptLastError& operator=(const KeptLastError&) = delete;
  ~KeptLastError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

// A handle to process `pid` while it runs. A process that has ended keeps
// its number for as long as anyone holds a handle to it (its starter, as a
// rule, until it has read the exit code), yet it is gone: no handle then.
// (A process that ended with the code STILL_ACTIVE is taken as running.)
ScopedHandle OpenForQuery(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return ScopedHandle();
  ScopedHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  DWORD exitCode = 0;
  if (process.Valid() && GetExitCodeProcess(process.Get(), &exitCode) && exitCode != STILL_ACTIVE)
    return ScopedHandle();
  return process;
}

std::optional<std::uint64_t> CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The snapshot entry of process `pid`.
bool FindEntry(std::int64_t pid, PROCESSENTRY32W* found) {
  const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) return false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more;
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (static_cast<std::int64_t>(entry.th32ProcessID) == pid) {
      *found = entry;
      return true;
    }
  }
  return false;
}

std::optional<std::string> FileNameOf(const wchar_t* path, std::size_t length) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (path[i] == L'\\' || path[i] == L'/') start = i + 1;
  }
  std::string name;
  if (!Detail::Utf8FromWide(path + start, length - start, &name)) return std::nullopt;
  return name;
}

// NtQueryInformationProcess's class of the process's command line, which
// Windows 8.1 and later know.
constexpr int kProcessCommandLineInformation = 60;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
using QueryInformationProcess = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

}  // namespace

std::optional<std::int64_t> ParentProcessIdOf(std::int64_t pid) {
  const KeptLastError kept;
  PROCESSENTRY32W entry;
  if (!FindEntry(pid, &entry)) return std::nullopt;
  const std::int64_t parent = entry.th32ParentProcessID;
  // The entry keeps its parent's number after the parent has ended; a
  // process that now has that number and started later is another one.
  const ScopedHandle child = OpenForQuery(pid);
  const ScopedHandle candidate = OpenForQuery(parent);
  if (child.Valid() && candidate.Valid()) {
    const std::optional<std::uint64_t> childStart = CreationTime(child.Get());
    const std::optional<std::uint64_t> parentStart = CreationTime(candidate.Get());
    if (childStart && parentStart && *parentStart > *childStart) return std::nullopt;
  }
  return parent;
}

std::optional<std::string> ProcessImageName(std::int64_t pid) {
  const KeptLastError kept;
  const ScopedHandle process = OpenForQuery(pid);
  if (process.Valid()) {
    std::wstring image(32768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process.Get(), 0, &image[0], &length))
      return FileNameOf(image.c_str(), length);
  }
  PROCESSENTRY32W entry;
  if (!FindEntry(pid, &entry)) return std::nullopt;
  return FileNameOf(entry.szExeFile, wcslen(entry.szExeFile));
}

std::optional<std::vector<std::string>> ProcessCommandLine(std::int64_t pid) {
  const KeptLastError kept;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  const ScopedHandle process = OpenForQuery(pid);
  if (query == nullptr || !process.Valid()) return std::nullopt;
  // A UNICODE_STRING followed by its text.
  std::vector<unsigned char> buffer(4096);
  ULONG needed = 0;
  LONG status = query(process.Get(), kProcessCommandLineInformation, buffer.data(),
                      static_cast<ULONG>(buffer.size()), &needed);
  if (status == kStatusInfoLengthMismatch && needed > buffer.size()) {
    buffer.assign(needed, 0);
    status = query(process.Get(), kProcessCommandLineInformation, buffer.data(),
                   static_cast<ULONG>(buffer.size()), &needed);
  }
  if (status < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (text->Buffer == nullptr) return std::nullopt;
  std::string line;
  if (!Detail::Utf8FromWide(text->Buffer, text->Length / sizeof(wchar_t), &line))
    return std::nullopt;
  return std::vector<std::string>{line};
}

std::optional<std::uint64_t> ProcessStartMark(std::int64_t pid) {
  const KeptLastError kept;
  const ScopedHandle process = OpenForQuery(pid);
  if (!process.Valid()) return std::nullopt;
  return CreationTime(process.Get());
}

}  // namespace Platform
