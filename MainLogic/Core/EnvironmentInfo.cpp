/*
 * Builds the environment report as text. GetEnvironmentInfo writes its lines in order and takes
 * the last from GetSystemDescription, which probes the system and passes one half of the record to
 * DescribeWindows or DescribePosix. DescribeWindows picks a helper by version number; the helper
 * appends the name to the shared stream, and the service pack, build and further facts follow it.
 * LogSystem::g_programDir has to be set beforehand, or an exception replaces the whole report.
 */
#include "MainLogic/Core/EnvironmentInfo.h"

#include <cstdint>
#include <sstream>

#include <QtGlobal>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"

namespace {

// OSVERSIONINFOEXW and SYSTEM_INFO values.
const std::uint32_t kPlatformNt = 2;
const std::uint8_t kWorkstation = 1;
const std::uint16_t kArchitectureX86 = 0;
const std::uint16_t kArchitectureItanium = 6;
const std::uint16_t kArchitectureX64 = 9;
const std::uint16_t kSuiteEnterprise = 0x0002;
const std::uint16_t kSuiteDatacenter = 0x0080;
const std::uint16_t kSuitePersonal = 0x0200;
const std::uint16_t kSuiteBlade = 0x0400;
const std::uint16_t kSuiteStorageServer = 0x2000;
const std::uint16_t kSuiteComputeServer = 0x4000;
const std::uint16_t kSuiteHomeServer = 0x8000;

// Any other product type, a domain controller's included, counts as a server.
bool IsWorkstation(const Platform::WindowsVersionRecord& record) {
  return record.productType == kWorkstation;
}

// The mask can hold several suites at once, so where callers test more than one bit, the order of
// their tests decides which name wins.
bool HasSuite(const Platform::WindowsVersionRecord& record, std::uint16_t bit) {
  return (record.suiteMask & bit) != 0;
}

// Ends with a space, as the version 6 and 10 names do, so that AppendEdition can follow directly.
void AppendUnknownVersion(std::ostream& out, const Platform::WindowsVersionRecord& record) {
  out << "Unknown Version " << record.majorVersion << "." << record.minorVersion << " ";
}

// The edition from the product type, after the name of version 6 and later.
void AppendEdition(std::ostream& out, const Platform::WindowsVersionRecord& record) {
  // The error text takes the place of the edition alone; the version name before it and the build
  // after it still appear.
  if (!record.hasProductInfo) {
    out << "GetProductInfo pointer error";
    return;
  }
  if (const char* edition = ProductTypeName(record.productInfoType)) {
    out << edition;
  } else {
    // The number comes out in decimal: type 0x65, which has no name here, gives "Unknown product:
    // 101".
    out << "Unknown product: " << record.productInfoType;
  }
}

const char* Server2003Edition(const Platform::WindowsVersionRecord& record) {
  switch (record.processorArchitecture) {
    case kArchitectureItanium:
      // Datacenter is tested before Enterprise here and in the other branches, as both bits may be
      // set: a mask of 0x0082 has the two of them and gives the Datacenter name.
      if (HasSuite(record, kSuiteDatacenter)) return "Datacenter Edition for Itanium-based Systems";
      if (HasSuite(record, kSuiteEnterprise)) return "Enterprise Edition for Itanium-based Systems";
      return "";
    case kArchitectureX64:
      if (HasSuite(record, kSuiteDatacenter)) return "Datacenter x64 Edition";
      if (HasSuite(record, kSuiteEnterprise)) return "Enterprise x64 Edition";
      return "Standard x64 Edition";
    default:
      if (HasSuite(record, kSuiteComputeServer)) return "Compute Cluster Edition";
      if (HasSuite(record, kSuiteDatacenter)) return "Datacenter Edition";
      if (HasSuite(record, kSuiteEnterprise)) return "Enterprise Edition";
      if (HasSuite(record, kSuiteBlade)) return "Web Edition";
      return "Standard Edition";
  }
}

}  // namespace

// Different types may share a name (0x04 and 0x0A both give "Enterprise Edition"), so the text
// can't be turned back into the type. The results are string literals, which callers must not
// free.
const char* ProductTypeName(unsigned type) {
  switch (type) {
    case 0x01:
      return "Ultimate Edition";
    case 0x02:
      return "Home Basic Edition";
    case 0x03:
      return "Home Premium Edition";
    case 0x04:
      return "Enterprise Edition";
    case 0x06:
      return "Business Edition";
    case 0x07:
      return "Standard Edition";
    case 0x08:
      return "Datacenter Edition";
    case 0x09:
      return "Small Business Server";
    case 0x0A:
      return "Enterprise Edition";
    case 0x0B:
      return "Starter Edition";
    case 0x0C:
      return "Datacenter Edition (core installation)";
    case 0x0D:
      return "Standard Edition (core installation)";
    case 0x0E:
      return "Enterprise Edition (core installation)";
    case 0x0F:
      return "Enterprise Edition for Itanium-based Systems";
    case 0x11:
      return "Web Server Edition";
    case 0x12:
      return "Cluster Server Edition";
    case 0x19:
      return "Small Business Server Premium Edition";
    case 0x30:
      return "Professional";
    case 0xABCDABCDu:
      return "Unlicensed";
    default:
      return nullptr;
  }
}

void AppendVersion6Name(std::ostream& out, const Platform::WindowsVersionRecord& record) {
  const bool workstation = IsWorkstation(record);
  switch (record.minorVersion) {
    case 0:
      out << (workstation ? "Windows Vista " : "Windows Server 2008 ");
      break;
    case 1:
      out << (workstation ? "Windows 7 " : "Windows Server 2008 R2 ");
      break;
    case 2:
      out << (workstation ? "Windows 8 " : "Windows Server 2012 ");
      break;
    case 3:
      out << (workstation ? "Windows 8.1 " : "Windows Server 2012 R2 ");
      break;
    default:
      // A minor version without a name still gets its edition, as AppendEdition below depends on
      // the product type alone.
      AppendUnknownVersion(out, record);
      break;
  }
  AppendEdition(out, record);
}

// Minor version 0 covers all the named systems, so the build number tells them apart. Server
// builds are tested from the highest threshold down and the first one reached wins: 20348 is below
// 26100 and gives 2022, 20347 gives 2019. Testing in rising order would name newer servers after
// older ones.
void AppendVersion10Name(std::ostream& out, const Platform::WindowsVersionRecord& record) {
  if (record.minorVersion != 0) {
    AppendUnknownVersion(out, record);
  } else if (IsWorkstation(record)) {
    // Windows 11 kept the version number 10.0; its builds start at 22000.
    out << (record.buildNumber >= 22000 ? "Windows 11 " : "Windows 10 ");
  } else if (record.buildNumber >= 26100) {
    out << "Windows Server 2025 ";
  } else if (record.buildNumber >= 20348) {
    out << "Windows Server 2022 ";
  } else if (record.buildNumber >= 17763) {
    out << "Windows Server 2019 ";
  } else {
    out << "Windows Server 2016 ";
  }
  AppendEdition(out, record);
}

void AppendServer2003Name(std::ostream& out, const Platform::WindowsVersionRecord& record) {
  const bool workstation = IsWorkstation(record);
  // The R2 metric outranks the suite bits: with it set, a record that also has the Storage Server
  // bit is still named R2.
  if (record.serverR2Metric != 0) {
    out << "Windows Server 2003 R2, ";
  } else if (HasSuite(record, kSuiteStorageServer)) {
    out << "Windows Storage Server 2003";
  } else if (HasSuite(record, kSuiteHomeServer)) {
    out << "Windows Home Server";
  } else if (workstation && record.processorArchitecture == kArchitectureX64) {
    out << "Windows XP Professional x64 Edition";
  } else {
    out << "Windows Server 2003, ";
  }
  // Workstations get no server edition; the XP x64 name already states its own.
  if (workstation) return;
  out << Server2003Edition(record);
}

void AppendXpName(std::ostream& out, const Platform::WindowsVersionRecord& record) {
  out << "Windows XP " << (HasSuite(record, kSuitePersonal) ? "Home Edition" : "Professional");
}

void Append2000Name(std::ostream& out, const Platform::WindowsVersionRecord& record) {
  out << "Windows 2000 ";
  if (IsWorkstation(record)) {
    out << "Professional";
  } else if (HasSuite(record, kSuiteDatacenter)) {
    out << "Datacenter Server";
  } else if (HasSuite(record, kSuiteEnterprise)) {
    out << "Advanced Server";
  } else {
    out << "Server";
  }
}

std::string DescribeWindows(const Platform::WindowsVersionRecord& record) {
  // These two checks come first because the version fields are used below only for a record that
  // was read and is of the NT platform.
  if (!record.versionRead) return "GetVersionEx error";
  if (record.platformId != kPlatformNt) return "dwPlatformId error";

  std::ostringstream out;
  out << "Microsoft ";
  if (record.majorVersion == 10) {
    AppendVersion10Name(out, record);
  } else if (record.majorVersion == 6) {
    // Major version 6 goes to its helper whatever the minor version is, while version 5 is split
    // by minor version here, as its three families are named by different rules.
    AppendVersion6Name(out, record);
  } else if (record.majorVersion == 5 && record.minorVersion == 2) {
    AppendServer2003Name(out, record);
  } else if (record.majorVersion == 5 && record.minorVersion == 1) {
    AppendXpName(out, record);
  } else if (record.majorVersion == 5 && record.minorVersion == 0) {
    Append2000Name(out, record);
  } else {
    AppendUnknownVersion(out, record);
  }

  if (!record.servicePack.empty()) out << " " << record.servicePack;
  out << " (build " << record.buildNumber << ")";

  // Earlier versions ran on one word width only, so there it says nothing.
  if (record.majorVersion >= 6) {
    if (record.processorArchitecture == kArchitectureX64) {
      out << ", 64-bit";
    } else if (record.processorArchitecture == kArchitectureX86) {
      out << ", 32-bit";
    }
  }

  const std::string& buildLab = record.buildLabEx.empty() ? record.buildLab : record.buildLabEx;
  if (!buildLab.empty()) out << ", " << buildLab;
  return out.str();
}

std::string DescribePosix(const Platform::PosixSystemRecord& record) {
  std::ostringstream out;
  out << record.prettyName;
  if (!record.kernelRelease.empty()) {
    if (!record.prettyName.empty()) out << " ";
    out << "(kernel " << record.kernelRelease << ")";
  }
  if (record.wordBits > 0) {
    // tellp() is the number of characters written so far, so the comma appears only after earlier
    // text: a record with nothing but a word width of 64 gives "64-bit".
    if (out.tellp() > 0) out << ", ";
    out << record.wordBits << "-bit";
  }
  return out.str();
}

std::string GetSystemDescription() {
  // Probed anew on each call; isWindows decides which half of the record is read.
  const Platform::SystemRecord system = Platform::ProbeSystem();
  return system.isWindows ? DescribeWindows(system.windows) : DescribePosix(system.posix);
}

std::string GetEnvironmentInfo() {
  std::ostringstream out;
  out << "Environment info:";

  // Whole seconds: the default output of a time point would otherwise show
  // the fraction.
  const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
  out << "\n\tTime: " << now << " (UTC)";

  out << "\n\tQt Version: " << qVersion();

  // An unknown program directory has no volume. Windows would answer for
  // the current directory's drive instead, POSIX refuses: refuse everywhere.
  if (LogSystem::g_programDir.empty()) {
    BOOST_THROW_EXCEPTION(PatchSystem::IoError(
        "The program directory is unknown, so the space available on its volume can't be read"));
  }
  // With an error code passed in, space() reports a failure there instead of throwing, so
  // `available` means nothing until `error` has been checked. The check raises the failure as our
  // own error, with the path in it.
  boost::system::error_code error;
  const std::uintmax_t available =
      boost::filesystem::space(LogSystem::g_programDir, error).available;
  if (error) {
    BOOST_THROW_EXCEPTION(
        SystemFailure("read the space available on the volume of", LogSystem::g_programDir, error));
  }
  // Shifting by 20 bits divides by 1,048,576 and rounds down: 5,000,000,000 bytes are shown as
  // 4768 MB, and anything below one mebibyte as 0 MB.
  out << "\n\tAvailable Disk Space: " << static_cast<std::uint64_t>(available >> 20) << " MB";

  out << "\n\tSystem Info: " << GetSystemDescription();
  return out.str();
}
