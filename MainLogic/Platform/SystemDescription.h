// The raw facts from which the one-line system description is made. The
// description itself is a pure function of these records and lives outside
// this layer, so that every rule can be tested on any system.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// The Windows version fields, as GetVersionExW (OSVERSIONINFOEXW),
// GetNativeSystemInfo, GetProductInfo, GetSystemMetrics(SM_SERVERR2) and the
// registry key HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion report them.
struct WindowsVersionRecord {
  bool versionRead = false;  // GetVersionExW succeeded
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::uint32_t platformId = 0;
  std::string servicePack;  // szCSDVersion as UTF-8
  std::uint16_t suiteMask = 0;
  std::uint8_t productType = 0;
  std::uint16_t processorArchitecture = 0;
  bool hasProductInfo = false;  // GetProductInfo exists in kernel32
  std::uint32_t productInfoType = 0;
  int serverR2Metric = 0;
  std::string buildLabEx;  // empty when missing or not REG_SZ
  std::string buildLab;
};

// The POSIX facts: PRETTY_NAME of /etc/os-release (or the uname system name
// when there is none), the kernel release and the word width in bits.
struct PosixSystemRecord {
  std::string prettyName;
  std::string kernelRelease;
  int wordBits = 0;
};

struct SystemRecord {
  bool isWindows = false;
  WindowsVersionRecord windows;  // filled when isWindows
  PosixSystemRecord posix;       // filled otherwise
};

// Reads the facts of the machine this process runs on.
SystemRecord ProbeSystem();

}  // namespace Platform
