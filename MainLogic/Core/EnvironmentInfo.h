// The environment report that starts every log, and the one-line
// description of the operating system in it.
//
// The description is a pure function of the facts that the platform layer
// probes (MainLogic/Platform/SystemDescription.h), so that every rule of it,
// the Windows ones included, can be checked on any system.
#pragma once

#include <ostream>
#include <string>

#include "MainLogic/Platform/SystemDescription.h"

// The report, several lines without a line end after the last one:
// "Environment info:", then on lines starting with a tab the current UTC
// time ("Time: 2013-Mar-05 08:05:02 (UTC)"), the version of the framework's
// core library loaded at run time, the space available to this process on
// the volume that holds LogSystem::g_programDir in whole mebibytes, and
// GetSystemDescription(). Throws PatchSystem::IoError when the available
// space cannot be read: "Can't read the space available on the volume of
// %s: ..." with the system's error (SystemFailure) for a program directory
// that can't be reached, and an error without a system error for an empty
// one.
std::string GetEnvironmentInfo();

// The one-line description of the system this process runs on.
std::string GetSystemDescription();

// The description of a Windows system: "Microsoft ", the version family and
// edition, the service pack, " (build N)", from version 6 on the word width
// (", 64-bit" for x64, ", 32-bit" for x86, nothing for other processors),
// and ", " with BuildLabEx (BuildLab when that is empty) when there is one.
// A version record that could not be read gives only "GetVersionEx error",
// one of another platform than NT only "dwPlatformId error".
std::string DescribeWindows(const Platform::WindowsVersionRecord& record);

// The description of a POSIX system: the pretty name, the kernel release in
// parentheses and the word width, for example
// "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), 64-bit". Missing
// facts are left out.
std::string DescribePosix(const Platform::PosixSystemRecord& record);

// The edition name of a product type returned by GetProductInfo, or null
// for a type without a name here.
const char* ProductTypeName(unsigned type);

// Write the name of one Windows version family into `out`, read from
// `record`:
// version 10 ("Windows 10 ", "Windows 11 " from build 22000, the servers by
// their builds; then the edition of the product type),
void AppendVersion10Name(std::ostream& out, const Platform::WindowsVersionRecord& record);
// version 6 ("Windows 7 " and so on, then the edition of the product type),
void AppendVersion6Name(std::ostream& out, const Platform::WindowsVersionRecord& record);
// version 5.2 (the server 2003 family, XP x64 included),
void AppendServer2003Name(std::ostream& out, const Platform::WindowsVersionRecord& record);
// version 5.1 (XP),
void AppendXpName(std::ostream& out, const Platform::WindowsVersionRecord& record);
// version 5.0 (2000).
void Append2000Name(std::ostream& out, const Platform::WindowsVersionRecord& record);
