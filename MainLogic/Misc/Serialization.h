// Saving objects as XML archive files and reading them back, for any type
// with Boost serialization functions.
//
// Record files are never written in place: the document goes to a temporary
// file first (the name with its extension replaced by ".tmp"), which a
// rename then gives the final name, replacing an older file. A reader
// therefore sees the old file or the new one, never a part of one.
#pragma once

#include <fstream>
#include <ios>
#include <istream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/serialization/nvp.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Misc/XmlArchive.h"
#include "MainLogic/Platform/Durability.h"
#include "MainLogic/Platform/LastError.h"

// Writes the entries of the folder that holds `file` to the disk, so that a
// rename into it survives a power cut. Throws PatchSystem::IoError "Can't
// sync the folder %s: ..." with the system's error (SystemFailure).
inline void SyncFolderOf(const boost::filesystem::path& file) {
  boost::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  Platform::ClearLastError();
  if (!Platform::SyncFolder(folder.c_str())) {
    BOOST_THROW_EXCEPTION(SystemFailure("sync the folder", folder, LastSystemError()));
  }
}

// Writes `object` as a complete archive document (XmlOArchive, flags 0)
// whose root element is named `tag`, and replaces the file `fileName` by it.
// An empty `fileName` is a programming error: the check "!fileName.empty()"
// fails and the process ends in the assertion report. Logs "Saving object
// with tag %s to file %s." at Debug.
//
// The document is written to `fileName` with its extension replaced by
// ".tmp" ("patch_info.xml.new" -> "patch_info.xml.tmp", "data" ->
// "data.tmp"), which is then renamed to `fileName`, replacing it. Throws
// SerializationError "Can't save object with tag %s to file %s" with the
// cause nested when the document cannot be written completely (the
// temporary file cannot be opened, a write fails, the disk is full); a
// failed write is told by the system's own error ("Can't write %s: {...: No
// space left on device}"), not by what the archive made of it;
// `fileName` is then untouched, and a partly written temporary file may
// remain. The temporary file is synced to the disk before the rename and
// the folder after it (SyncFolderOf), so that after a power cut `fileName`
// is the old document or the new one, never an empty or partial one. Throws
// the file-system library's error, unchanged, when the final rename or the
// folder's sync fails; the complete temporary file then remains.
template <class T>
void SaveObjectToFile(const boost::filesystem::path& fileName, const T& object, const char* tag) {
  LOG_ASSERT(!fileName.empty());
  LOG_MSG(Debug, LogSystem::MakeFormat("Saving object with tag %s to file %s.") % tag % fileName);
  boost::filesystem::path temporary = fileName;
  temporary.replace_extension(".tmp");
  std::ofstream stream;
  try {
    Platform::ClearLastError();
    stream = FileStreams::OpenForWriting(temporary, std::ios_base::out | std::ios_base::trunc);
    {
      XmlOArchive archive(stream);
      archive << boost::serialization::make_nvp(tag, object);
    }
    // The wrapper end tag and the last buffered bytes reach the file only
    // now; a full disk may show here, not in the archive.
    stream.close();
    if (stream.fail()) {
      const boost::system::error_code error = LastSystemError();
      BOOST_THROW_EXCEPTION(
          SerializationError(
              LogSystem::MakeFormat("The document for %s was not written completely: %s") %
              temporary % LogSystem::ErrorCodeText(error))
          << SystemErrorInfo(error) << SubjectPathInfo(temporary.string()));
    }
    // On the disk before the rename makes it the record: otherwise a power
    // cut could leave the new name on an empty or partial file.
    if (!Platform::SyncFile(temporary.c_str())) {
      const boost::system::error_code error = LastSystemError();
      BOOST_THROW_EXCEPTION(
          SerializationError(LogSystem::MakeFormat("Can't sync %s to the disk: %s") % temporary %
                             LogSystem::ErrorCodeText(error))
          << SystemErrorInfo(error) << SubjectPathInfo(temporary.string()));
    }
  } catch (const SerializationError&) {
    THROW_WITH_NESTED(SerializationError(
        LogSystem::MakeFormat("Can't save object with tag %s to file %s") % tag % fileName));
  } catch (const boost::archive::archive_exception&) {
    // The archive's own error stays, below the system's error that caused
    // it when its stream failed.
    const boost::system::error_code error = LastSystemError();
    if (!stream.fail()) {
      THROW_WITH_NESTED(SerializationError(
          LogSystem::MakeFormat("Can't save object with tag %s to file %s") % tag % fileName));
    }
    try {
      THROW_WITH_NESTED(SerializationError(LogSystem::MakeFormat("Can't write %s: %s") % temporary %
                                           LogSystem::ErrorCodeText(error))
                        << SystemErrorInfo(error) << SubjectPathInfo(temporary.string()));
    } catch (...) {
      THROW_WITH_NESTED(SerializationError(
          LogSystem::MakeFormat("Can't save object with tag %s to file %s") % tag % fileName));
    }
  } catch (...) {
    // Anything else that a failed stream made the archive throw (a full
    // disk surfaces from it as std::bad_cast) says nothing about the cause:
    // the system's error does.
    const boost::system::error_code error = LastSystemError();
    if (!stream.fail()) {
      THROW_WITH_NESTED(SerializationError(
          LogSystem::MakeFormat("Can't save object with tag %s to file %s") % tag % fileName));
    }
    try {
      BOOST_THROW_EXCEPTION(SerializationError(LogSystem::MakeFormat("Can't write %s: %s") %
                                               temporary % LogSystem::ErrorCodeText(error))
                            << SystemErrorInfo(error) << SubjectPathInfo(temporary.string()));
    } catch (...) {
      THROW_WITH_NESTED(SerializationError(
          LogSystem::MakeFormat("Can't save object with tag %s to file %s") % tag % fileName));
    }
  }
  boost::filesystem::rename(temporary, fileName);
  SyncFolderOf(fileName);
}

// Reads one archive document from `stream` (XmlIArchive with the flag
// no_tracking: the framing is checked, unexpected elements after the
// expected ones are skipped, the root element may have any name) and returns
// the default-constructed object it was read into. Throws the archive's
// exceptions (boost::archive::archive_exception and its subclasses). The
// stream is read as it is: a file stream must be opened in binary mode, since
// on Windows a text-mode stream's positions are not byte counts and the
// archive's checks fail; LoadObjectFromFile does that for a file.
template <class T>
T LoadObjectFromStream(std::istream& stream) {
  T object;
  {
    XmlIArchive archive(stream, boost::archive::no_tracking);
    archive >> boost::serialization::make_nvp("ob", object);
  }
  return object;
}

// Reads one archive document from the whole text `document` as
// LoadObjectFromStream does. The text is taken as it is: a document from a
// file comes through FileStreams::ReadDocument, which normalises its line
// ends.
template <class T>
T LoadObjectFromText(const std::string& document) {
  std::istringstream stream(document);
  return LoadObjectFromStream<T>(stream);
}

// Reads one archive document from the whole text `document` as
// LoadObjectFromText does, for a reader that reports a document that does not
// read to a person: that throws SerializationError "<description> does not
// read at line L, column C, in the element E" (or "before the root element"
// when reading stopped in the framing), with the archive's exception nested.
// The place is where the reader stopped: just after what it could not take.
template <class T>
T LoadObjectFromTextSayingWhere(const std::string& document, const std::string& description) {
  std::istringstream stream(document);
  T object;
  std::string element;
  try {
    XmlIArchive archive(stream, boost::archive::no_tracking);
    try {
      archive >> boost::serialization::make_nvp("ob", object);
    } catch (const boost::archive::archive_exception&) {
      element = archive.ElementBeingRead();
      throw;
    }
  } catch (const boost::archive::archive_exception&) {
    const TextPosition where = WhereReadingStopped(stream, document);
    THROW_WITH_NESTED(SerializationError(
        LogSystem::MakeFormat("%s does not read at line %s, column %s, %s") % description %
        where.line % where.column %
        (element.empty() ? std::string("before the root element") : "in the element " + element)));
  }
  return object;
}

// Reads one archive document from the file `fileName` (FileStreams::
// ReadDocument: binary, CR LF and LF alike) as LoadObjectFromStream does. A
// file that cannot be opened or read throws SerializationError "Can't read
// %s: %s" with the system's error.
template <class T>
T LoadObjectFromFile(const boost::filesystem::path& fileName) {
  Platform::ClearLastError();
  const std::optional<std::string> document = FileStreams::ReadDocument(fileName);
  if (!document) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(SerializationError(LogSystem::MakeFormat("Can't read %s: %s") % fileName %
                                             LogSystem::ErrorCodeText(error))
                          << SystemErrorInfo(error) << SubjectPathInfo(fileName.string()));
  }
  return LoadObjectFromText<T>(*document);
}
