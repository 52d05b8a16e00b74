// The one rule of delete names, read as POSIX and as Windows spell paths, on
// every system; and what it makes of names on the disk (links, absolute
// names inside the destination).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Patcher/DeleteNames.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using Fault = PatchSystemTools::DeleteNameFault;
using Platform::PathSpelling;

namespace {

// The brackets keep element borders visible: the elements "data" and "a.txt" give "[data][a.txt]",
// while one element "bin\old.dll" gives "[bin\old.dll]". An empty list gives empty text, which is
// what refused rows expect.
std::string Joined(const std::vector<std::string>& elements) {
  std::string text;
  for (const std::string& element : elements) text += "[" + element + "]";
  return text;
}

struct Row {
  std::string name;
  Fault fault;
  // The elements below the destination, each in brackets, for a name that
  // is taken.
  std::string elements;
};

// Reads the names against one destination as text, under the spelling passed in, so the outcome
// does not hang on the separator of the system running the test. The checks do not abort, so a
// wrong row leaves the later ones running.
void ExpectReadings(PathSpelling spelling, const std::string& destination,
                    const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // The checks share their source lines across all rows, so without this trace a failure would
    // not tell which name it belongs to.
    SCOPED_TRACE("\"" + row.name + "\" in \"" + destination + "\"");
    const PatchSystemTools::DeleteNameReading reading =
        PatchSystemTools::ReadDeleteName(row.name, destination, spelling);
    EXPECT_EQ(static_cast<int>(reading.fault), static_cast<int>(row.fault));
    // For a refused name this also requires that no elements are handed back beside the fault.
    EXPECT_EQ(Joined(reading.elements), row.elements);
  }
}

// "." elements and repeated separators drop out before the comparison with the destination, which
// goes by whole elements and by case: "/srv/gamex/a" and "/srv/Game/a" are both outside
// "/srv/game". A ".." refuses the name even where it would lead back inside, as in
// "plugins/../plugins". One character before a colon reads as a drive, so "a:b" is refused while
// "ab:c" is a plain file name.
TEST(DeleteNameTest, PosixSpelling) {
  ExpectReadings(PathSpelling::Posix, "/srv/game",
                 {
                     {"a.txt", Fault::None, "[a.txt]"},
                     {"data/a.txt", Fault::None, "[data][a.txt]"},
                     {"./data//a.txt", Fault::None, "[data][a.txt]"},
                     {"data/", Fault::None, "[data]"},
                     {"...", Fault::None, "[...]"},
                     {"ab:c", Fault::None, "[ab:c]"},
                     // "\" is a file-name character; Windows' reading of
                     // the name stays below the destination too.
                     {"bin\\old.dll", Fault::None, "[bin\\old.dll]"},
                     {"/srv/game/data/a.txt", Fault::None, "[data][a.txt]"},
                     {"//srv//game/./data", Fault::None, "[data]"},
                     {"/srv/game/../game/a", Fault::ParentElement, ""},
                     {"", Fault::Itself, ""},
                     {".", Fault::Itself, ""},
                     {"./.", Fault::Itself, ""},
                     {"/srv/game", Fault::Itself, ""},
                     {"/srv/game/", Fault::Itself, ""},
                     {"/", Fault::Above, ""},
                     {"/srv", Fault::Above, ""},
                     {"/etc/passwd", Fault::Outside, ""},
                     {"/srv/gamex/a", Fault::Outside, ""},
                     {"/srv/Game/a", Fault::Outside, ""},
                     {"..", Fault::ParentElement, ""},
                     {"../x", Fault::ParentElement, ""},
                     {"./../x", Fault::ParentElement, ""},
                     {"d/../../x", Fault::ParentElement, ""},
                     {"../..", Fault::ParentElement, ""},
                     {"data/..", Fault::ParentElement, ""},
                     {"plugins/../plugins", Fault::ParentElement, ""},
                     {"./data/../a.txt", Fault::ParentElement, ""},
                     // Names that Windows reads as leaving.
                     {"C:\\x", Fault::Outside, ""},
                     {"C:x", Fault::DriveRelative, ""},
                     {"a:b", Fault::DriveRelative, ""},
                     {"\\x", Fault::RootRelative, ""},
                     {"\\\\server\\share\\x", Fault::Outside, ""},
                     {"\\\\?\\C:\\x", Fault::DevicePath, ""},
                     {"\\\\.\\PhysicalDrive0", Fault::DevicePath, ""},
                     {"..\\x", Fault::ParentElement, ""},
                     {"data\\..\\..\\x", Fault::ParentElement, ""},
                     {"a\\...\\b", Fault::DotsElement, ""},
                 });
  // A relative destination shows no absolute name inside it.
  ExpectReadings(PathSpelling::Posix, "game",
                 {{"game/a", Fault::None, "[game][a]"}, {"/game/a", Fault::Outside, ""}});
}

// Here both separators split, case is ignored and a trailing dot does not tell elements apart, so
// "C:\Games\Game.\x" still lies below "C:\Games\Game". The form of the start is judged before the
// elements: "c:..\x" is reported as drive relative, not as a parent element. A device prefix
// refuses the name even if the rest spells a path inside the destination. Elements made of dots
// and spaces, such as "..." or ". .", are refused, apart from a plain "." which drops out and a
// plain ".." which has its own fault.
TEST(DeleteNameTest, WindowsSpelling) {
  ExpectReadings(PathSpelling::Windows, "C:\\Games\\Game",
                 {
                     {"a.txt", Fault::None, "[a.txt]"},
                     {"data\\a.txt", Fault::None, "[data][a.txt]"},
                     {"data/a.txt", Fault::None, "[data][a.txt]"},
                     {".\\data\\\\a.txt", Fault::None, "[data][a.txt]"},
                     {"ab:c", Fault::None, "[ab:c]"},
                     {"C:\\Games\\Game\\data\\a.txt", Fault::None, "[data][a.txt]"},
                     {"c:/games/GAME/data", Fault::None, "[data]"},
                     {"C:\\Games\\Game.\\x", Fault::None, "[x]"},
                     {"", Fault::Itself, ""},
                     {".", Fault::Itself, ""},
                     {"C:\\Games\\Game", Fault::Itself, ""},
                     {"C:\\Games\\Game\\", Fault::Itself, ""},
                     {"C:\\", Fault::Above, ""},
                     {"C:/", Fault::Above, ""},
                     {"C:\\Games", Fault::Above, ""},
                     {"C:\\x", Fault::Outside, ""},
                     {"D:\\Games\\Game\\x", Fault::Outside, ""},
                     {"C:\\Games\\Gamex\\a", Fault::Outside, ""},
                     {"\\\\server\\share\\x", Fault::Outside, ""},
                     {"C:x", Fault::DriveRelative, ""},
                     {"C:", Fault::DriveRelative, ""},
                     {"c:..\\x", Fault::DriveRelative, ""},
                     {"\\x", Fault::RootRelative, ""},
                     {"/x", Fault::RootRelative, ""},
                     {"\\", Fault::RootRelative, ""},
                     {"\\\\?\\C:\\Games\\Game\\x", Fault::DevicePath, ""},
                     {"//?/C:/Games/Game/x", Fault::DevicePath, ""},
                     {"\\\\.\\PhysicalDrive0", Fault::DevicePath, ""},
                     {"\\??\\C:\\Games\\Game\\x", Fault::DevicePath, ""},
                     {"\\\\server", Fault::DevicePath, ""},
                     {"\\\\server\\", Fault::DevicePath, ""},
                     {"\\\\", Fault::DevicePath, ""},
                     {"..\\x", Fault::ParentElement, ""},
                     {"data\\..\\..\\x", Fault::ParentElement, ""},
                     {"C:\\Games\\Game\\..\\x", Fault::ParentElement, ""},
                     {"...", Fault::DotsElement, ""},
                     {"data\\...", Fault::DotsElement, ""},
                     {"data\\. .\\x", Fault::DotsElement, ""},
                     {".. ", Fault::DotsElement, ""},
                 });
  // With a network destination the server and share are compared ignoring case, and the bare share
  // counts as a folder above "game". Another share on the same server is outside, even with the
  // same folder name below it.
  ExpectReadings(PathSpelling::Windows, "\\\\server\\share\\game",
                 {
                     {"\\\\SERVER\\Share\\game\\x", Fault::None, "[x]"},
                     {"\\\\server\\share\\game", Fault::Itself, ""},
                     {"\\\\server\\share", Fault::Above, ""},
                     {"\\\\server\\other\\game\\x", Fault::Outside, ""},
                     {"C:\\game\\x", Fault::Outside, ""},
                 });
}

// The list of faults is written out by hand, so a new fault has to be added here before its text
// is checked.
TEST(DeleteNameTest, EveryFaultIsSaidInWords) {
  const fs::path destination("game");
  for (const Fault fault :
       {Fault::Itself, Fault::Above, Fault::Outside, Fault::ParentElement, Fault::DotsElement,
        Fault::RootRelative, Fault::DriveRelative, Fault::DevicePath}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // The refusal has to name the destination in quotes, whichever fault it describes.
    EXPECT_NE(PatchSystemTools::DeleteNameFaultText(fault, destination).find("\"game\""),
              std::string::npos);
  }
  EXPECT_EQ(PatchSystemTools::DeleteNameFaultText(Fault::None, destination), "");
}

// On the disk: an absolute name inside is the entry below the destination;
// a folder on the way that is a link leading outside refuses the name,
// while a link inside, or a link as the last element, is taken.
TEST(DeleteNameTest, TargetsOnTheDisk) {
  // The destination and the "outside" folder become siblings in one temporary directory, so
  // "../outside/x.txt" names a file that exists. The refusal below therefore cannot come from a
  // missing file.
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "install";
  TestSupport::WriteFile(install / "data" / "a.txt", "a");
  TestSupport::WriteFile(dir.path() / "outside" / "x.txt", "x");
  std::string refusal;
  EXPECT_EQ(
      PatchSystemTools::DeleteTarget(install, (install / "data" / "a.txt").string(), &refusal),
      install / "data" / "a.txt");
  // An accepted name leaves the refusal text untouched.
  EXPECT_EQ(refusal, "");
  // An empty path is the sign of a refusal; the reason arrives through the pointer.
  EXPECT_EQ(PatchSystemTools::DeleteTarget(install, "../outside/x.txt", &refusal), fs::path());
  EXPECT_NE(refusal.find("\"" + install.string() + "\""), std::string::npos) << refusal;
  // The checked variant throws IoError where DeleteTarget returns an empty path. If nothing is
  // thrown, the line after the call records the failure.
  try {
    PatchSystemTools::CheckedDeleteTarget(install, (dir.path() / "outside").string());
    ADD_FAILURE() << "not refused";
  } catch (const PatchSystem::IoError& e) {
    // Searching backwards from position 0 can match at the very start alone, so a result of 0
    // means the message begins with this text. What follows the opening quote is left open.
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "The name \"" + (dir.path() / "outside").string() + "\" to delete lies outside \"", 0),
        0u)
        << e.what();
  }

  // Skipping leaves the test at this point, so the checks above still run on systems where links
  // cannot be made.
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  // "away" leads out of the destination and "here" leads back into its own "data" folder, so both
  // names tried through them reach real files.
  fs::create_directory_symlink(dir.path() / "outside", install / "away");
  fs::create_directory_symlink(install / "data", install / "here");
  // Cleared so that the text searched below comes from this call and not from the refusal above.
  refusal.clear();
  EXPECT_EQ(PatchSystemTools::DeleteTarget(install, "away/x.txt", &refusal), fs::path());
  // The message names the link itself, as a path below the destination, rather than the folder it
  // leads to.
  EXPECT_NE(refusal.find("passes through the link \"" + (install / "away").string() + "\""),
            std::string::npos)
      << refusal;
  refusal.clear();
  // The result keeps the name as spelled, through "here", and is not resolved to "data/a.txt".
  EXPECT_EQ(PatchSystemTools::DeleteTarget(install, "here/a.txt", &refusal),
            install / "here" / "a.txt");
  // The same link that was refused as a folder on the way is accepted as the last element. The
  // path returned is that of the link, not of the folder outside.
  EXPECT_EQ(PatchSystemTools::DeleteTarget(install, "away", &refusal), install / "away");
  EXPECT_EQ(refusal, "");
}

}  // namespace
