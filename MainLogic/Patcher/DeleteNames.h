// Where a name of an update's delete list leads: the one rule for delete
// names, which the pre-flight refuses an update by, and which DeleteFiles
// and the finalize's deletions follow again before they remove anything.
//
// A delete list is written by a launcher, by hand or by a script, and a
// name in it that leads outside the installation would remove a player's
// own files, or the whole disk. So a name is taken only when its text
// alone shows it lies strictly below the destination:
// - a relative name with at least one element, none of them "..";
// - an absolute name that lies below the destination (a stored record may
//   hold one), which is then taken as the relative name below it.
// Everything else is refused however it is spelled: absolute names
// elsewhere, the destination itself or a folder above it (an empty name,
// ".", "/", "C:\"), ".." anywhere (even "data/../x", which a link at
// "data" would turn into a place outside), and on Windows names relative to
// a drive ("C:x") or to the root ("\x"), elements of dots alone ("...",
// which the system reads as ".." or "."), and device paths ("\\?\",
// "\\.\", "\??\"). A server path ("\\server\share\x") is an absolute name
// like any other. On top of the text, the disk is looked at: a folder the
// name passes through that is a link leading outside the destination
// refuses it (the deletion would reach what the link points to); the last
// element may be a link, which a deletion removes alone.
//
// The text rules of both spellings are pure functions, tested everywhere.
// On Windows a name is read as Windows reads it. On POSIX "\" is an
// ordinary file-name character, and a name is read as POSIX reads it; but a
// name that holds a "\" or starts with a drive ("C:") is also read as
// Windows would read it, and refused when that reading is: a record is
// written once for every system, and such a name is a launcher's mistake
// that would delete outside the installation on Windows. Names whose
// Windows reading stays below the destination ("bin\old.dll") keep their
// POSIX meaning (a file of that name).
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Platform/NativePath.h"

namespace PatchSystemTools {

// Why a delete name is refused.
enum class DeleteNameFault {
  None,
  // Empty, nothing but "." elements, or the destination's absolute path.
  Itself,
  // The absolute path of a folder that holds the destination ("/", "C:\").
  Above,
  // An absolute path that does not lie below the destination.
  Outside,
  // A ".." element.
  ParentElement,
  // An element of dots (and blanks) alone other than "." (Windows).
  DotsElement,
  // Starts at the root of the current drive: "\x" (Windows).
  RootRelative,
  // Relative to the current folder of a drive: "C:x" (Windows).
  DriveRelative,
  // A device or raw path: "\\?\", "\\.\", "\??\", or "\\" without a
  // server and a share (Windows).
  DevicePath,
};

// A delete name as one spelling reads it.
struct DeleteNameReading {
  DeleteNameFault fault = DeleteNameFault::None;
  // Without a fault: the elements of the entry below the destination, in
  // order, as they are written (UTF-8).
  std::vector<std::string> elements;
};

// Reads the delete name `name` against the destination `destination` (its
// absolute path; a relative one makes every absolute name Outside), both
// UTF-8, with the rules of `spelling` (see the header's comment: POSIX's
// rules read a name that holds a "\" or starts with a drive with Windows'
// rules too). POSIX compares texts exactly; Windows compares elements
// without regard to the case of ASCII letters and without their trailing
// dots and blanks, as its file systems do.
DeleteNameReading ReadDeleteName(const std::string& name, const std::string& destination,
                                 Platform::PathSpelling spelling);

// The reading of this system: ReadDeleteName with its own spelling.
DeleteNameReading ReadDeleteNameNatively(const std::string& name, const std::string& destination);

// Why `fault` refuses a name, as the end of a sentence that starts with the
// name ("... lies outside "<destination>""). Empty for None.
std::string DeleteNameFaultText(DeleteNameFault fault, const boost::filesystem::path& destination);

// The full path that the delete name `name` stands for in `destination`
// (destination / its elements), after the native reading and a look at the
// links the name passes through. When it is refused: an empty path, and
// `refusal` says why, as the end of a sentence that starts with the name.
boost::filesystem::path DeleteTarget(const boost::filesystem::path& destination,
                                     const std::string& name, std::string* refusal);

// As DeleteTarget, but a refused name throws PatchSystem::IoError "The name
// "%s" to delete %s" with the name and the reason, carrying
// ReasonCode::InvalidUpdate and the name as its path (ReasonCode.h).
boost::filesystem::path CheckedDeleteTarget(const boost::filesystem::path& destination,
                                            const std::string& name);

}  // namespace PatchSystemTools
