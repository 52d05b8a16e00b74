// The Windows version facts, read the way the system description expects
// them: the extended version record, the native processor architecture, the
// product type and the build-lab texts of the registry.
#include <windows.h>

#include <vector>

#include "Detail/Win32Text.h"
#include "SystemDescription.h"

namespace Platform {

namespace {

// The UTF-8 form of `length` characters at `text`, for the description;
// empty when it has none.
std::string Shown(const wchar_t* text, std::size_t length) {
  std::string narrow;
  Detail::Utf8FromWide(text, length, &narrow);
  return narrow;
}

// A REG_SZ value of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion as
// UTF-8; empty when it is missing or of another type.
std::string ReadCurrentVersionText(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::string();
  }
  std::string text;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 0) {
    // One spare character: the stored text need not end with a zero.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      int length = static_cast<int>(size / sizeof(wchar_t));
      while (length > 0 && buffer[static_cast<std::size_t>(length) - 1] == L'\0') --length;
      text = Shown(buffer.data(), static_cast<std::size_t>(length));
    }
  }
  RegCloseKey(key);
  return text;
}

}  // namespace

SystemRecord ProbeSystem() {
  const DWORD savedError = GetLastError();
  SystemRecord record;
  record.isWindows = true;
  WindowsVersionRecord& windows = record.windows;

  OSVERSIONINFOEXW version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  static_assert(sizeof(OSVERSIONINFOEXW) == 284, "the extended version record");
  windows.versionRead = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)) != FALSE;
  if (windows.versionRead) {
    windows.majorVersion = version.dwMajorVersion;
    windows.minorVersion = version.dwMinorVersion;
    windows.buildNumber = version.dwBuildNumber;
    windows.platformId = version.dwPlatformId;
    windows.servicePack = Shown(version.szCSDVersion, wcsnlen(version.szCSDVersion, 128));
    windows.suiteMask = version.wSuiteMask;
    windows.productType = version.wProductType;
  }

  SYSTEM_INFO system;
  ZeroMemory(&system, sizeof system);
  using GetNativeSystemInfoFunction = void(WINAPI*)(SYSTEM_INFO*);
  if (const auto native =
          Detail::KernelFunction<GetNativeSystemInfoFunction>("GetNativeSystemInfo")) {
    native(&system);
  } else {
    GetSystemInfo(&system);
  }
  windows.processorArchitecture = system.wProcessorArchitecture;

  using GetProductInfoFunction = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, DWORD*);
  if (const auto productInfo = Detail::KernelFunction<GetProductInfoFunction>("GetProductInfo")) {
    windows.hasProductInfo = true;
    DWORD type = 0;
    productInfo(windows.majorVersion, windows.minorVersion, 0, 0, &type);
    windows.productInfoType = type;
  }

  windows.serverR2Metric = GetSystemMetrics(SM_SERVERR2);
  windows.buildLabEx = ReadCurrentVersionText(L"BuildLabEx");
  windows.buildLab = ReadCurrentVersionText(L"BuildLab");
  SetLastError(savedError);
  return record;
}

}  // namespace Platform
