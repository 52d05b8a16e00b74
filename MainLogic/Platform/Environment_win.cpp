// The environment as UTF-16: the process's own block, which CreateProcessW
// hands on to children started without a block of their own.
#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "Detail/Win32Text.h"
#include "Environment.h"
#include "ScopedHandle.h"

namespace Platform {

std::optional<std::string> ReadEnvironmentVariable(const std::string& name) {
  std::wstring wideName;
  if (!Detail::WideFromUtf8(name, &wideName)) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    // A result of 0 stands for an empty value as well as for a failure. The last error is cleared
    // first, so that an old ERROR_ENVVAR_NOT_FOUND can't make an empty value look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), &value[0], static_cast<DWORD>(value.size()));
    if (length == 0) {
      // An empty value is set all the same; a missing one says so.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the length leaves out the NUL; when the buffer is too small it is the size
    // needed, NUL included. A value of 255 characters fits at once. One of 256 returns 257, the
    // buffer grows to that, and the second call returns 256. The loop asks again in case the value
    // has grown in between.
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);
  }
  std::string narrow;
  if (!Detail::Utf8FromWide(value.data(), value.size(), &narrow)) return std::nullopt;
  return narrow;
}

bool WriteEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wideName;
  if (!Detail::WideFromUtf8(name, &wideName)) return false;
  // A null value removes the variable, whereas an empty string would set it to an empty value.
  if (!value) return SetEnvironmentVariableW(wideName.c_str(), nullptr) != 0;
  std::wstring wideValue;
  // Converted before the variable is touched, so a value that can't be converted leaves the old
  // one in place.
  if (!Detail::WideFromUtf8(*value, &wideValue)) return false;
  return SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str()) != 0;
}

std::string CurrentExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    // Unlike GetEnvironmentVariableW, this call doesn't tell the size it needs: it cuts the path
    // and returns the buffer's size. A full buffer is therefore doubled and the call repeated.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::string narrow;
  if (!Detail::Utf8FromWide(path.data(), path.size(), &narrow)) return std::string();
  return narrow;
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::int64_t ParentProcessId() {
  const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) return 0;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry;
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  // The parent's number is found by walking the snapshot to this process's own entry; a walk that
  // ends without it gives 0.
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more;
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ProcessID == self) return static_cast<std::int64_t>(entry.th32ParentProcessID);
  }
  return 0;
}

}  // namespace Platform
