// The environment report and the system description.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <QtGlobal>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "MainLogic/Core/EnvironmentInfo.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "support/TempDir.h"

namespace {

using Platform::WindowsVersionRecord;

// Product types of OSVERSIONINFOEXW.
const std::uint8_t kWorkstation = 1;
const std::uint8_t kDomainController = 2;
const std::uint8_t kServer = 3;
// Processor architectures of SYSTEM_INFO.
const std::uint16_t kX86 = 0;
// The version 6 rows expect ", 32-bit" for kX86 and ", 64-bit" for kX64, but no width at all for
// this value.
const std::uint16_t kItanium = 6;
const std::uint16_t kX64 = 9;

// Builds a record that passes the two early checks, the version being read and the platform being
// NT. Product info, suite mask, service pack, R2 metric and build lab keep the record's defaults,
// so a 6.x or 10.0 row made with this helper alone expects "GetProductInfo pointer error".
WindowsVersionRecord Version(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                             std::uint8_t productType, std::uint16_t architecture) {
  WindowsVersionRecord record;
  record.versionRead = true;
  // With 1 here the whole description shrinks to "dwPlatformId error", as the win9x row shows, so
  // the other rows depend on this value.
  record.platformId = 2;
  record.majorVersion = major;
  record.minorVersion = minor;
  record.buildNumber = build;
  record.productType = productType;
  record.processorArchitecture = architecture;
  return record;
}

// Sets the flag along with the type because a type of 0 is an answer of its own: with the flag set
// it reads "Unknown product: 0", and without the flag the text is "GetProductInfo pointer error".
WindowsVersionRecord Version6(std::uint32_t minor, std::uint32_t build, std::uint8_t productType,
                              std::uint16_t architecture, std::uint32_t productInfoType) {
  WindowsVersionRecord record = Version(6, minor, build, productType, architecture);
  record.hasProductInfo = true;
  record.productInfoType = productInfoType;
  return record;
}

// Works on its own copy, so calls can be nested inside a row and the record passed in stays as it
// was. Both fields are overwritten: leaving out the service pack clears one set earlier.
WindowsVersionRecord With(WindowsVersionRecord record, std::uint16_t suiteMask,
                          const std::string& servicePack = "") {
  record.suiteMask = suiteMask;
  record.servicePack = servicePack;
  return record;
}

// An aggregate, so the tables can list rows in braces. A row with three values leaves quirk null;
// a fourth value marks the expected text as an oddity and shows up in the failure trace.
struct DescriptionRow {
  const char* name;
  WindowsVersionRecord record;
  std::string expected;
  // Set on a row whose expected text keeps an oddity of the names (a missing
  // space, a version without a name): the row holds the text byte for byte
  // as readers of old logs know it, not a rule to follow elsewhere.
  const char* quirk = nullptr;
};

// Takes a pointer range so that tables of different lengths share one loop. The check is an
// EXPECT, so one wrong row does not hide the rows after it.
void CheckDescriptions(const DescriptionRow* begin, const DescriptionRow* end) {
  for (const DescriptionRow* row = begin; row != end; ++row) {
    // The trace lasts until the end of the loop body and names the row in a failure; without it,
    // failures from this shared line could not be told apart by table entry.
    SCOPED_TRACE(row->quirk == nullptr ? std::string(row->name)
                                       : std::string(row->name) + " (quirk: " + row->quirk + ")");
    EXPECT_EQ(DescribeWindows(row->record), row->expected);
  }
}

// The expected text runs in a fixed order: family, product, service pack, build, width, build lab.
// For 6.1 the product type settles the family first: a workstation is Windows 7, a server Windows
// Server 2008 R2. Product type 0x30 then adds "Professional", build 7601 adds "(build 7601)" and
// kX64 adds ", 64-bit".
TEST(DescribeWindowsTest, Version6) {
  WindowsVersionRecord sevenPro = Version6(1, 7601, kWorkstation, kX64, 0x30);
  sevenPro.buildLabEx = "7601.24544.amd64fre.win7sp1_ldr_escrow.200102-1707";
  // Made with Version rather than Version6 to leave hasProductInfo unset. The error text takes
  // only the product's place; build, width and build lab must still follow it.
  WindowsVersionRecord noProductInfo = Version(6, 1, 7601, kWorkstation, kX86);
  noProductInfo.buildLab = "7601.win7sp1_gdr.130828-1532";

  // Product numbers without a name are printed in decimal, so 28 stays 28. Version 6.4 shows that
  // an unknown family does not stop the product lookup, unlike the unknown versions 4.0 and 5.3
  // further down, which get no edition.
  const DescriptionRow rows[] = {
      {"7 Professional x64", sevenPro,
       "Microsoft Windows 7 Professional (build 7601), 64-bit, "
       "7601.24544.amd64fre.win7sp1_ldr_escrow.200102-1707"},
      {"Vista with service pack, x86",
       With(Version6(0, 6002, kWorkstation, kX86, 0x01), 0, "Service Pack 2"),
       "Microsoft Windows Vista Ultimate Edition Service Pack 2 (build 6002), 32-bit"},
      {"8 workstation", Version6(2, 9200, kWorkstation, kX64, 0x03),
       "Microsoft Windows 8 Home Premium Edition (build 9200), 64-bit"},
      {"Server 2008", Version6(0, 6001, kServer, kX86, 0x07),
       "Microsoft Windows Server 2008 Standard Edition (build 6001), 32-bit"},
      {"Server 2008 R2", With(Version6(1, 7601, kServer, kX64, 0x0A), 0, "Service Pack 1"),
       "Microsoft Windows Server 2008 R2 Enterprise Edition Service Pack 1 (build 7601), 64-bit"},
      {"a domain controller counts as a server", Version6(2, 9200, kDomainController, kX64, 0x08),
       "Microsoft Windows Server 2012 Datacenter Edition (build 9200), 64-bit"},
      {"8.1", Version6(3, 9600, kWorkstation, kX64, 0x04),
       "Microsoft Windows 8.1 Enterprise Edition (build 9600), 64-bit"},
      {"Server 2012 R2", Version6(3, 9600, kServer, kX64, 0x08),
       "Microsoft Windows Server 2012 R2 Datacenter Edition (build 9600), 64-bit"},
      {"6.4: unknown version, the product is still looked up",
       Version6(4, 9841, kWorkstation, kX64, 0x04),
       "Microsoft Unknown Version 6.4 Enterprise Edition (build 9841), 64-bit"},
      {"Itanium: no word width", Version6(0, 6001, kServer, kItanium, 0x0F),
       "Microsoft Windows Server 2008 Enterprise Edition for Itanium-based Systems (build 6001)"},
      {"unknown product", Version6(1, 7600, kWorkstation, kX64, 28),
       "Microsoft Windows 7 Unknown product: 28 (build 7600), 64-bit"},
      {"product type 0", Version6(1, 7600, kWorkstation, kX64, 0),
       "Microsoft Windows 7 Unknown product: 0 (build 7600), 64-bit"},
      {"unlicensed", Version6(1, 7600, kWorkstation, kX86, 0xABCDABCDu),
       "Microsoft Windows 7 Unlicensed (build 7600), 32-bit"},
      {"GetProductInfo missing: the rest follows", noProductInfo,
       "Microsoft Windows 7 GetProductInfo pointer error (build 7601), 32-bit, "
       "7601.win7sp1_gdr.130828-1532"},
  };
  CheckDescriptions(std::begin(rows), std::end(rows));
}

// Windows 10 and 11 share the version 10.0 (a program without a manifest
// that names them is told 6.2, build 9200); the build tells them apart, and
// the servers too.
TEST(DescribeWindowsTest, Version10) {
  // Starts from Version6 to have the product info filled in, then replaces both version numbers;
  // the minor version 0 passed there is overwritten. The architecture is kX64 throughout, so these
  // rows expect a 64-bit ending.
  const auto ten = [](std::uint32_t minor, std::uint32_t build, std::uint8_t productType,
                      std::uint32_t productInfoType) {
    WindowsVersionRecord record = Version6(0, build, productType, kX64, productInfoType);
    record.majorVersion = 10;
    record.minorVersion = minor;
    return record;
  };
  WindowsVersionRecord tenPro = ten(0, 19045, kWorkstation, 0x30);
  // The lab text starts with 19041 while the record's build is 19045. Both must appear unchanged,
  // since the lab string is copied and not matched against the build number.
  tenPro.buildLabEx = "19041.1.amd64fre.vb_release.191206-1406";

  // Builds 21999 and 22000 pin both sides of the step from Windows 10 to 11. Build 26100 appears
  // twice, as a workstation (Windows 11) and as a server (Server 2025), so the product type has to
  // be looked at before the build. Product 0x65 has no name and is printed as 101.
  const DescriptionRow rows[] = {
      {"10 Professional", tenPro,
       "Microsoft Windows 10 Professional (build 19045), 64-bit, "
       "19041.1.amd64fre.vb_release.191206-1406"},
      {"the last build of 10", ten(0, 21999, kWorkstation, 0x04),
       "Microsoft Windows 10 Enterprise Edition (build 21999), 64-bit"},
      {"11 from build 22000", ten(0, 22000, kWorkstation, 0x30),
       "Microsoft Windows 11 Professional (build 22000), 64-bit"},
      {"11, a product without a name here", ten(0, 26100, kWorkstation, 0x65),
       "Microsoft Windows 11 Unknown product: 101 (build 26100), 64-bit"},
      {"Server 2016", ten(0, 14393, kServer, 0x07),
       "Microsoft Windows Server 2016 Standard Edition (build 14393), 64-bit"},
      {"Server 2019", ten(0, 17763, kDomainController, 0x08),
       "Microsoft Windows Server 2019 Datacenter Edition (build 17763), 64-bit"},
      {"Server 2022", ten(0, 20348, kServer, 0x07),
       "Microsoft Windows Server 2022 Standard Edition (build 20348), 64-bit"},
      {"Server 2025", ten(0, 26100, kServer, 0x08),
       "Microsoft Windows Server 2025 Datacenter Edition (build 26100), 64-bit"},
      {"10.1: unknown version", ten(1, 30000, kWorkstation, 0x30),
       "Microsoft Unknown Version 10.1 Professional (build 30000), 64-bit"},
  };
  CheckDescriptions(std::begin(rows), std::end(rows));
}

// Each record is a copy of the one before with one more field emptied, so a change in the text can
// only come from that field.
TEST(DescribeWindowsTest, BuildLab) {
  WindowsVersionRecord both = Version6(1, 7601, kWorkstation, kX64, 0x30);
  both.buildLabEx = "EX";
  both.buildLab = "PLAIN";
  WindowsVersionRecord plainOnly = both;
  plainOnly.buildLabEx.clear();
  // Copied from plainOnly, whose buildLabEx is already empty, so clearing buildLab leaves neither.
  // The text must then end at "64-bit" without a trailing comma.
  WindowsVersionRecord neither = plainOnly;
  neither.buildLab.clear();

  const DescriptionRow rows[] = {
      {"BuildLabEx wins", both, "Microsoft Windows 7 Professional (build 7601), 64-bit, EX"},
      {"BuildLab when BuildLabEx is empty", plainOnly,
       "Microsoft Windows 7 Professional (build 7601), 64-bit, PLAIN"},
      {"no build lab part", neither, "Microsoft Windows 7 Professional (build 7601), 64-bit"},
  };
  CheckDescriptions(std::begin(rows), std::end(rows));
}

// In version 5.2 the edition comes from suite mask bits, and several may be set at once. Rows with
// two bits fix which one wins: on kX86, 0x4000 with 0x0080 gives Compute Cluster, 0x0080 with
// 0x0002 Datacenter, and 0x0002 with 0x0400 Enterprise.
TEST(DescribeWindowsTest, Server2003Family) {
  WindowsVersionRecord r2 = With(Version(5, 2, 3790, kServer, kX86), 0, "Service Pack 2");
  r2.serverR2Metric = 1;
  // Carries both the R2 metric and the 0x2000 bit that would otherwise select the storage server
  // name. The metric must win, and as 0x2000 names no edition the text falls back to Standard
  // Edition.
  WindowsVersionRecord r2Storage = With(Version(5, 2, 3790, kServer, kX86), 0x2000);
  r2Storage.serverR2Metric = 1;

  // The same bit reads differently by architecture, so a change to one branch must not be carried
  // over to the others. 0x4000 is Compute Cluster Edition on kX86, Standard x64 Edition on kX64
  // and an empty edition on kItanium.
  const DescriptionRow rows[] = {
      {"R2 first", r2,
       "Microsoft Windows Server 2003 R2, Standard Edition Service Pack 2 (build 3790)"},
      {"R2 before storage", r2Storage,
       "Microsoft Windows Server 2003 R2, Standard Edition (build 3790)"},
      {"storage server runs into the edition",
       With(Version(5, 2, 3790, kServer, kX86), 0x2000 | 0x0002),
       "Microsoft Windows Storage Server 2003Enterprise Edition (build 3790)",
       "no space between the family and the edition"},
      {"home server", With(Version(5, 2, 3790, kServer, kX86), 0x8000),
       "Microsoft Windows Home ServerStandard Edition (build 3790)",
       "no space between the family and the edition"},
      {"XP x64: no word width before version 6",
       With(Version(5, 2, 3790, kWorkstation, kX64), 0, "Service Pack 2"),
       "Microsoft Windows XP Professional x64 Edition Service Pack 2 (build 3790)"},
      {"Itanium datacenter before enterprise",
       With(Version(5, 2, 3790, kServer, kItanium), 0x0080 | 0x0002),
       "Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems (build 3790)"},
      {"Itanium enterprise", With(Version(5, 2, 3790, kServer, kItanium), 0x0002),
       "Microsoft Windows Server 2003, Enterprise Edition for Itanium-based Systems (build 3790)"},
      {"Itanium otherwise nothing", With(Version(5, 2, 3790, kServer, kItanium), 0x4000),
       "Microsoft Windows Server 2003,  (build 3790)",
       "an empty edition leaves the comma and two spaces"},
      {"x64 datacenter", With(Version(5, 2, 3790, kServer, kX64), 0x0080 | 0x0002),
       "Microsoft Windows Server 2003, Datacenter x64 Edition (build 3790)"},
      {"x64 enterprise", With(Version(5, 2, 3790, kServer, kX64), 0x0002 | 0x0400),
       "Microsoft Windows Server 2003, Enterprise x64 Edition (build 3790)"},
      {"x64 compute server is standard", With(Version(5, 2, 3790, kServer, kX64), 0x4000),
       "Microsoft Windows Server 2003, Standard x64 Edition (build 3790)"},
      {"x64 blade is standard", With(Version(5, 2, 3790, kServer, kX64), 0x0400),
       "Microsoft Windows Server 2003, Standard x64 Edition (build 3790)"},
      {"x64 none", Version(5, 2, 3790, kServer, kX64),
       "Microsoft Windows Server 2003, Standard x64 Edition (build 3790)"},
      {"compute server before datacenter",
       With(Version(5, 2, 3790, kServer, kX86), 0x4000 | 0x0080),
       "Microsoft Windows Server 2003, Compute Cluster Edition (build 3790)"},
      {"datacenter before enterprise", With(Version(5, 2, 3790, kServer, kX86), 0x0080 | 0x0002),
       "Microsoft Windows Server 2003, Datacenter Edition (build 3790)"},
      {"enterprise before blade", With(Version(5, 2, 3790, kServer, kX86), 0x0002 | 0x0400),
       "Microsoft Windows Server 2003, Enterprise Edition (build 3790)"},
      {"blade", With(Version(5, 2, 3790, kServer, kX86), 0x0400),
       "Microsoft Windows Server 2003, Web Edition (build 3790)"},
      {"none", Version(5, 2, 3790, kServer, kX86),
       "Microsoft Windows Server 2003, Standard Edition (build 3790)"},
      {"a workstation gets no edition", With(Version(5, 2, 3790, kWorkstation, kX86), 0x0080),
       "Microsoft Windows Server 2003,  (build 3790)",
       "a 5.2 workstation other than x64 is named a server, with an empty edition"},
  };
  CheckDescriptions(std::begin(rows), std::end(rows));
}

// For 5.0 the product type is decided before the suite mask: a workstation stays Professional even
// with 0x0080 set, while the same bit makes a server a Datacenter Server. For 5.1 the bit 0x0200
// turns Professional into Home Edition.
TEST(DescribeWindowsTest, XpAnd2000) {
  const DescriptionRow rows[] = {
      {"XP 32-bit: no word width",
       With(Version(5, 1, 2600, kWorkstation, kX86), 0, "Service Pack 3"),
       "Microsoft Windows XP Professional Service Pack 3 (build 2600)"},
      {"XP home", With(Version(5, 1, 2600, kWorkstation, kX86), 0x0200),
       "Microsoft Windows XP Home Edition (build 2600)"},
      {"2000 workstation", With(Version(5, 0, 2195, kWorkstation, kX86), 0x0080, "Service Pack 4"),
       "Microsoft Windows 2000 Professional Service Pack 4 (build 2195)"},
      {"2000 datacenter", With(Version(5, 0, 2195, kServer, kX86), 0x0080 | 0x0002),
       "Microsoft Windows 2000 Datacenter Server (build 2195)"},
      {"2000 advanced", With(Version(5, 0, 2195, kServer, kX86), 0x0002),
       "Microsoft Windows 2000 Advanced Server (build 2195)"},
      {"2000 server", Version(5, 0, 2195, kDomainController, kX86),
       "Microsoft Windows 2000 Server (build 2195)"},
  };
  CheckDescriptions(std::begin(rows), std::end(rows));
}

TEST(DescribeWindowsTest, OtherVersionsAndFailures) {
  // Every other field describes a valid Windows 7, so the bare "GetVersionEx error" shows that the
  // cleared flag replaces the whole text and does not merely add to it.
  WindowsVersionRecord notRead = Version6(1, 7601, kWorkstation, kX64, 0x30);
  notRead.versionRead = false;
  WindowsVersionRecord win9x = Version(4, 10, 2222, kWorkstation, kX86);
  win9x.platformId = 1;

  // The first two failures yield their message alone, with no build or width. A missing product
  // lookup in 10.0 is milder: family, build and width are still reported around the error text.
  const DescriptionRow rows[] = {
      {"version not read", notRead, "GetVersionEx error"},
      {"not the NT platform", win9x, "dwPlatformId error"},
      {"NT 4", Version(4, 0, 1381, kWorkstation, kX86),
       "Microsoft Unknown Version 4.0  (build 1381)",
       "an unknown version leaves two spaces before the build"},
      {"5.3", Version(5, 3, 4000, kServer, kX86), "Microsoft Unknown Version 5.3  (build 4000)",
       "an unknown version leaves two spaces before the build"},
      {"10.0 without GetProductInfo", Version(10, 0, 19045, kWorkstation, kX64),
       "Microsoft Windows 10 GetProductInfo pointer error (build 19045), 64-bit"},
  };
  CheckDescriptions(std::begin(rows), std::end(rows));
}

// The null rows sit in the gaps and at the edges of the named numbers: 0x05 between 0x04 and 0x06,
// 0x31 just after 0x30, 0xABCDABCE one past the unlicensed value. They catch a lookup that treats
// the numbers as one unbroken range.
TEST(ProductTypeNameTest, NamedAndUnnamedTypes) {
  struct Row {
    unsigned type;
    const char* expected;  // null: no name
  };
  const Row rows[] = {
      {0x01, "Ultimate Edition"},
      {0x02, "Home Basic Edition"},
      {0x03, "Home Premium Edition"},
      {0x04, "Enterprise Edition"},
      {0x06, "Business Edition"},
      {0x07, "Standard Edition"},
      {0x08, "Datacenter Edition"},
      {0x09, "Small Business Server"},
      {0x0A, "Enterprise Edition"},
      {0x0B, "Starter Edition"},
      {0x0C, "Datacenter Edition (core installation)"},
      {0x0D, "Standard Edition (core installation)"},
      {0x0E, "Enterprise Edition (core installation)"},
      {0x0F, "Enterprise Edition for Itanium-based Systems"},
      {0x11, "Web Server Edition"},
      {0x12, "Cluster Server Edition"},
      {0x19, "Small Business Server Premium Edition"},
      {0x30, "Professional"},
      {0xABCDABCDu, "Unlicensed"},
      {0x00, nullptr},
      {0x05, nullptr},
      {0x10, nullptr},
      {0x13, nullptr},
      {0x18, nullptr},
      {0x1A, nullptr},
      {0x2F, nullptr},
      {0x31, nullptr},
      {0xABCDABCEu, nullptr},
      {0xFFFFFFFFu, nullptr},
  };
  for (const Row& row : rows) {
    // Printed in hexadecimal to match the table, so a failure for 0x30 reads "type 0x30" and not
    // 48.
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << row.type);
    const char* name = ProductTypeName(row.type);
    if (row.expected) {
      // Ends the whole test at the first missing name, so the rows after it are not checked in
      // that run.
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, row.expected);
    } else {
      // The name is streamed only when the check fails, which is when it is not null.
      EXPECT_EQ(name, nullptr) << name;
    }
  }
}

// An absent fact, an empty string or a width of 0, must vanish together with its punctuation.
// Without a name the text starts directly at "(kernel", without a kernel release the comma follows
// the name, and with nothing known the result is an empty string.
TEST(DescribePosixTest, Forms) {
  struct Row {
    const char* name;
    Platform::PosixSystemRecord record;
    const char* expected;
  };
  const Row rows[] = {
      {"all facts",
       {"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", 64},
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), 64-bit"},
      {"32-bit", {"Linux", "5.10.0", 32}, "Linux (kernel 5.10.0), 32-bit"},
      {"no kernel release", {"Linux", "", 64}, "Linux, 64-bit"},
      {"no name", {"", "6.1.0", 64}, "(kernel 6.1.0), 64-bit"},
      {"no width", {"Linux", "6.1.0", 0}, "Linux (kernel 6.1.0)"},
      {"nothing", {"", "", 0}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DescribePosix(row.record), row.expected);
  }
}

// The exact text depends on the machine, so only properties that hold everywhere are checked: some
// text, one line, and the width at the end.
TEST(SystemDescriptionTest, DescribesThisSystem) {
  const std::string description = GetSystemDescription();
  EXPECT_FALSE(description.empty());
  // The report test captures the system info up to the end of a line, so a line break inside the
  // description would break that pattern.
  EXPECT_EQ(description.find('\n'), std::string::npos) << description;
  // Eight bits per byte of a pointer: a pointer of 8 bytes gives "64-bit", one of 4 bytes
  // "32-bit".
  const std::string width = std::to_string(sizeof(void*) * 8) + "-bit";
  EXPECT_EQ(description.substr(description.size() - width.size()), width) << description;
}

// The report for a program directory of the test's own.
class EnvironmentInfoTest : public ::testing::Test {
 protected:
  // GetEnvironmentInfo reads the program directory from this global, so it is saved before being
  // replaced. GoogleTest calls TearDown even after a failed ASSERT, which also undoes the
  // directories that a test body assigns itself.
  void SetUp() override {
    savedProgramDir_ = LogSystem::g_programDir;
    LogSystem::g_programDir = tempDir_.path();
  }
  void TearDown() override { LogSystem::g_programDir = savedProgramDir_; }

  // A member rather than a local of SetUp: it is built before SetUp and destroyed after TearDown,
  // so it lives for as long as the global names its path.
  TestSupport::TempDir tempDir_;

 private:
  boost::filesystem::path savedProgramDir_;
};

std::uint64_t AvailableMebibytes(const boost::filesystem::path& dir) {
  // Shifting by 20 divides by 1,048,576 and rounds down, so 1,572,864 free bytes count as 1. This
  // overload of space throws when the directory cannot be queried.
  return boost::filesystem::space(dir).available >> 20;
}

// Time and free space change while the test runs, so both are read before and after the call and
// the reported values are compared with these two readings.
TEST_F(EnvironmentInfoTest, PiecesInOrder) {
  namespace pt = boost::posix_time;
  // A clock of whole seconds, like the report's own time. With fractions, a start at 12:00:00.7
  // would lie after a report that says 12:00:00.
  const pt::ptime before = pt::second_clock::universal_time();
  const std::uint64_t spaceBefore = AvailableMebibytes(LogSystem::g_programDir);
  const std::string info = GetEnvironmentInfo();
  const std::uint64_t spaceAfter = AvailableMebibytes(LogSystem::g_programDir);
  const pt::ptime after = pt::second_clock::universal_time();

  // regex_match has to cover the whole text, so a piece that is missing, added or moved fails, and
  // so does a line break at the end. The four groups are the time, Qt version, free space and
  // system info, used below by number.
  const boost::regex form(
      "Environment info:"
      "\n\tTime: (\\d{4}-(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d\\d "
      "\\d\\d:\\d\\d:\\d\\d) \\(UTC\\)"
      "\n\tQt Version: ([^\n]*)"
      "\n\tAvailable Disk Space: (\\d+) MB"
      "\n\tSystem Info: ([^\n]*)");
  boost::smatch match;
  // Must stop the test on a mismatch: the groups would be empty, and parsing the time and the
  // number from them would throw.
  ASSERT_TRUE(boost::regex_match(info, match, form)) << info;

  // The parser accepts month names as the report writes them. The result carries no time zone and
  // compares directly with the two UTC readings.
  const pt::ptime time = pt::time_from_string(match[1].str());
  EXPECT_LE(before, time) << info;
  EXPECT_LE(time, after) << info;

  EXPECT_EQ(match[2].str(), qVersion());

  // Other processes write to the volume meanwhile: a margin, not a range
  // check of our arithmetic alone.
  const std::uint64_t reported = std::stoull(match[3].str());
  // In the same unit as the readings. With 1000 before and 990 after, a reported value from 734 to
  // 1256 passes.
  const std::uint64_t margin = 256;
  EXPECT_LE(reported, std::max(spaceBefore, spaceAfter) + margin) << info;
  // The margin is added to the reported side instead of being subtracted from the other: the
  // values are unsigned, and with less than 256 free a subtraction would wrap to a huge number.
  EXPECT_GE(reported + margin, std::min(spaceBefore, spaceAfter)) << info;

  EXPECT_EQ(match[4].str(), GetSystemDescription());
}

// Both rows must end in an IoError, but only the missing directory carries the system's error code
// and the path. Any other exception type leaves the handler below and is reported by GoogleTest as
// a failure.
TEST_F(EnvironmentInfoTest, UnreadableProgramDirectoryThrows) {
  // The empty directory is no system failure: it has no volume to ask.
  const struct {
    const char* dir;
    bool systemFailure;
  } rows[] = {{"", false}, {"/nonexistent/watchdog/program/dir", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dir);
    LogSystem::g_programDir = row.dir;
    try {
      GetEnvironmentInfo();
      // Reached only when the call returns. ADD_FAILURE records this without leaving the function,
      // so the second row still runs.
      ADD_FAILURE() << "nothing thrown";
    } catch (const PatchSystem::IoError& error) {
      // get_error_info returns null when the detail was not attached, so the pointers themselves
      // tell whether it is there. The checks work both ways: a detail on the empty directory is as
      // wrong as a lacking one on the other.
      const auto* code = boost::get_error_info<SystemErrorInfo>(error);
      const std::string* path = boost::get_error_info<SubjectPathInfo>(error);
      EXPECT_EQ(code != nullptr, row.systemFailure) << error.what();
      EXPECT_EQ(path != nullptr, row.systemFailure) << error.what();
      // The system's own error, whichever it gives for such a path.
      if (code != nullptr) {
        EXPECT_TRUE(*code) << error.what();
      }
      if (path != nullptr) {
        // The attached path is the plain text, without the quotes that a path gets when it is
        // formatted into a message.
        EXPECT_EQ(*path, row.dir);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The result becomes the exit code, 0 only if the tests passed, which is how a calling script
  // learns of a failure.
  return RUN_ALL_TESTS();
}
