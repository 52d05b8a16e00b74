// Opening files as standard streams by the path's own native name, and
// reading our XML documents whatever line ends they were written with.
//
// Every file this program opens as a stream goes through here. A narrow file
// name is not good enough on Windows: mingw's runtime (and so
// boost::filesystem's fstreams, which pass the narrow text) decodes it in the
// ANSI code page, so a UTF-8 path with letters outside that page does not
// open. The native name (UTF-16 on Windows, the file system's bytes on POSIX)
// names the file on every platform, and both standard libraries we build
// with take it directly.
#pragma once

#include <fstream>
#include <ios>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace FileStreams {

// Opens `file` for reading; std::ios::in is always added to `mode`. The
// result is in the failed state when the file cannot be opened; the reason is
// then in the thread's last error.
std::ifstream OpenForReading(const boost::filesystem::path& file,
                             std::ios::openmode mode = std::ios::in);

// Opens `file` for writing; std::ios::out is always added to `mode` (without
// std::ios::app or std::ios::in this truncates). Text mode, the default,
// writes the platform's line ends (CR LF on Windows). The result is in the
// failed state when the file cannot be opened.
std::ofstream OpenForWriting(const boost::filesystem::path& file,
                             std::ios::openmode mode = std::ios::out);

// The line ends of `text` made into LF: CR LF and a CR on its own each become
// one LF, as an XML processor does with its input before parsing. A CR that
// the document means (written as the reference "&#13;") is not a line end
// and is left to the parser.
std::string NormaliseLineEnds(std::string text);

// All bytes of the document `file`, read in binary mode, with its line ends
// normalised (NormaliseLineEnds). Reading in binary and normalising here
// instead of relying on text mode gives the same text on every platform
// from files written on any of them, and stream positions that are byte
// counts. Returns nothing when the file cannot be opened or read.
std::optional<std::string> ReadDocument(const boost::filesystem::path& file);

}  // namespace FileStreams
