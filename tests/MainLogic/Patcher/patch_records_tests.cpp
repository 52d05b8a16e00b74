// The patch record and the component manifest: their exact documents, their
// round trips, and the manifest's own read, write and look-up.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/archive/archive_exception.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

namespace fs = boost::filesystem;
using PatchSystem::FinalizePatchData;
using PatchSystem::LocalVersionManifestEntry;
using Manifest = PatchSystem::ProductManifest<LocalVersionManifestEntry>;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

// Shared by both examples below. The signature and the archive version are part of the byte
// comparison, so a writer that stamps another version fails both example tests.
const char* const kFraming =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n";

// The example patch record; Boost's writer ends every document with an
// empty line.
const std::string kRecordExample =
    std::string(kFraming) +
    "<finalize_data class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<finalizeTo>C:\\Apps\\Example</finalizeTo>\n"
    "\t<targetDir>C:\\Apps\\Example</targetDir>\n"
    "\t<versions class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<entries class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t\t<count>2</count>\n"
    "\t\t\t<item_version>0</item_version>\n"
    "\t\t\t<item class_id=\"3\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t\t\t<component>client</component>\n"
    "\t\t\t\t<version>57</version>\n"
    "\t\t\t</item>\n"
    "\t\t\t<item>\n"
    "\t\t\t\t<component>data</component>\n"
    "\t\t\t\t<version>12</version>\n"
    "\t\t\t</item>\n"
    "\t\t</entries>\n"
    "\t</versions>\n"
    "\t<forDelete class_id=\"4\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<count>2</count>\n"
    "\t\t<item_version>0</item_version>\n"
    "\t\t<item>bin\\old.dll</item>\n"
    "\t\t<item>readme.txt</item>\n"
    "\t</forDelete>\n"
    "</finalize_data>\n"
    "</boost_serialization>\n"
    "\n";

// The class ids count from the root of the document: here the entry list is 1 and its item 2,
// while the same types inside a patch record are 2 and 3, because the record itself takes 0.
const std::string kManifestExample =
    std::string(kFraming) +
    "<manifest class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<entries class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<count>1</count>\n"
    "\t\t<item_version>0</item_version>\n"
    "\t\t<item class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t\t<component>client</component>\n"
    "\t\t\t<version>57</version>\n"
    "\t\t</item>\n"
    "\t</entries>\n"
    "</manifest>\n"
    "</boost_serialization>\n"
    "\n";

// Keeps the given order and any repeated component; the look-up and round trip tests depend on
// both.
Manifest MakeManifest(const std::vector<std::pair<std::string, int>>& versions) {
  Manifest manifest;
  for (const auto& [component, version] : versions) {
    manifest.entries.push_back(LocalVersionManifestEntry{component, version});
  }
  return manifest;
}

// Builds in memory the record that kRecordExample spells out. The two must be changed together, or
// the byte comparison fails.
FinalizePatchData ExampleRecord() {
  FinalizePatchData record;
  record.targetDirName = "C:\\Apps\\Example";
  record.finalizeTo = "C:\\Apps\\Example";
  record.versions = MakeManifest({{"client", 57}, {"data", 12}});
  // Given in the reverse of the document's order on purpose: the set sorts them, so "bin\old.dll"
  // is written before "readme.txt".
  record.forDelete = {"readme.txt", "bin\\old.dll"};
  return record;
}

// Flattens the entries to pairs that the tests can compare whole, in manifest order and with
// repeats kept.
std::vector<std::pair<std::string, int>> Versions(const Manifest& manifest) {
  std::vector<std::pair<std::string, int>> versions;
  for (const LocalVersionManifestEntry& entry : manifest.entries) {
    versions.emplace_back(entry.component, entry.version);
  }
  return versions;
}

template <class T>
T ReadBack(const std::string& text) {
  // Reads from memory, so the text reaches the reader without a file or any text mode in between.
  // The root name isn't passed, which is why a record with another root tag can still be read.
  std::istringstream stream(text);
  return LoadObjectFromStream<T>(stream);
}

// The text of the archive exception reading `text` as a record throws.
std::string RecordFailure(const std::string& text) {
  try {
    // The value read is dropped, since the caller wants just the outcome: an empty result means
    // that the text was read. An exception of another type isn't caught and fails the test.
    ReadBack<FinalizePatchData>(text);
  } catch (const boost::archive::archive_exception& e) {
    return e.what();
  }
  return std::string();
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // A pattern that is absent is reported as a failure. Otherwise a row would go on to test the
  // unchanged example and could pass for the wrong reason.
  EXPECT_NE(std::string::npos, at) << from;
  // Changes the first occurrence and no other, so a pattern that occurs more than once needs
  // enough context to hit the intended place.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The folder is a member, so each test gets its own and the fixed file names can't clash between
// tests.
class PatchRecordFile : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_;
};

TEST_F(PatchRecordFile, IsTheExampleByteForByte) {
  const fs::path file = dir_.path() / "patch_info.xml";
  // The last argument is the name of the root tag, and it has to match the "<finalize_data" of the
  // example.
  SaveObjectToFile(file, ExampleRecord(), "finalize_data");
  EXPECT_EQ(kRecordExample, TestSupport::ReadTextFile(file));
}

TEST_F(PatchRecordFile, ManifestIsTheExampleByteForByte) {
  const fs::path file = dir_.path() / "versions.xml";
  // No root name is passed here: SaveTo supplies "manifest" itself.
  MakeManifest({{"client", 57}}).SaveTo(file.string());
  EXPECT_EQ(kManifestExample, TestSupport::ReadTextFile(file));
}

// Class ids are handed out in the order in which types are first written. In the example the
// record is 0, the manifest 1, its entry list 2, an entry 3 and the delete set 4. Without an entry
// nothing claims 3, so the delete set moves up to it.
TEST_F(PatchRecordFile, EmptyEntryListGivesTheDeleteSetClassIdThree) {
  FinalizePatchData record = ExampleRecord();
  record.versions.entries.clear();
  const fs::path file = dir_.path() / "patch_info.xml";
  SaveObjectToFile(file, record, "finalize_data");
  const std::string text = TestSupport::ReadTextFile(file);
  // The list is still written with a count of 0 and an item version, but with no item and hence no
  // class id for one.
  EXPECT_NE(std::string::npos,
            text.find("\t\t<entries class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
                      "\t\t\t<count>0</count>\n"
                      "\t\t\t<item_version>0</item_version>\n"
                      "\t\t</entries>\n"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("\t<forDelete class_id=\"3\" tracking_level=\"0\" version=\"0\">\n"))
      << text;
}

// An empty set keeps its element with a count of 0, and its class id stays 4 because the entries
// before it are unchanged. Reading that text back must give an empty set again.
TEST_F(PatchRecordFile, EmptyDeleteSetIsStillWritten) {
  FinalizePatchData record = ExampleRecord();
  record.forDelete.clear();
  const fs::path file = dir_.path() / "patch_info.xml";
  SaveObjectToFile(file, record, "finalize_data");
  const std::string text = TestSupport::ReadTextFile(file);
  EXPECT_NE(std::string::npos,
            text.find("\t<forDelete class_id=\"4\" tracking_level=\"0\" version=\"0\">\n"
                      "\t\t<count>0</count>\n"
                      "\t\t<item_version>0</item_version>\n"
                      "\t</forDelete>\n"
                      "</finalize_data>\n"))
      << text;
  EXPECT_TRUE(ReadBack<FinalizePatchData>(text).forDelete.empty());
}

TEST_F(PatchRecordFile, RoundTrips) {
  struct Row {
    const char* name;
    FinalizePatchData record;
  };
  FinalizePatchData awkward;
  // Spaces at both ends must survive, as must the five characters that XML escapes.
  awkward.targetDirName = "  /opt/a&b <c> 'd' \"e\"  ";
  // UTF-8 bytes outside ASCII, given as escapes so that the test doesn't depend on the encoding of
  // the source.
  awkward.finalizeTo = "/opt/\xD0\xBF\xD0\xB0\xD1\x82\xD1\x87";
  // Covers a negative version, zero with an empty component name, and 2147483647, the largest
  // 32-bit signed value.
  awkward.versions = MakeManifest({{"a<b & 'c' \"d\" >", -7}, {"", 0}, {"x", 2147483647}});
  // "b" and "B" must stay two names, and the slash at the end of "dir/" and the space before
  // "lead" must not be trimmed.
  awkward.forDelete = {"b", "B", "a", "\xC3\xA9", "dir/", " lead"};
  const Row rows[] = {
      {"the example", ExampleRecord()},
      {"a default record", FinalizePatchData()},
      {"awkward text and extreme versions", awkward},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, so a save that wrote nothing couldn't be hidden by the file of
    // the row before.
    TestSupport::TempDir dir;
    const fs::path file = dir.path() / "patch_info.xml.new";
    SaveObjectToFile(file, row.record, "finalize_data");
    // Read back as the finalize reads records (text written in the
    // platform's text mode, CR LF on Windows).
    const FinalizePatchData back = LoadObjectFromFile<FinalizePatchData>(file);
    // Compared field by field, so that a failure shows which part of the record was changed on the
    // way.
    EXPECT_EQ(row.record.targetDirName, back.targetDirName);
    EXPECT_EQ(row.record.finalizeTo, back.finalizeTo);
    EXPECT_EQ(row.record.forDelete, back.forDelete);
    EXPECT_EQ(Versions(row.record.versions), Versions(back.versions));
  }
}

TEST_F(PatchRecordFile, EscapesTheFiveCharacters) {
  FinalizePatchData record;
  // One name holds all five escaped characters. The quotes are escaped too, although plain XML
  // text would allow them as they are.
  record.versions = MakeManifest({{"a<b & 'c' \"d\" >", 1}});
  record.forDelete = {"x&y"};
  const fs::path file = dir_.path() / "patch_info.xml";
  SaveObjectToFile(file, record, "finalize_data");
  const std::string text = TestSupport::ReadTextFile(file);
  EXPECT_NE(std::string::npos,
            text.find("<component>a&lt;b &amp; &apos;c&apos; &quot;d&quot; &gt;</component>"))
      << text;
  EXPECT_NE(std::string::npos, text.find("<item>x&amp;y</item>")) << text;
}

TEST(PatchRecordDocument, DeleteNamesComeOutInAscendingByteOrderWithoutRepeats) {
  // The search text runs on from the count through both names. That ties it to the delete set,
  // since the entry list also has a count of 2, one tab deeper.
  const std::string text = Replaced(
      kRecordExample,
      "\t\t<count>2</count>\n\t\t<item_version>0</item_version>\n\t\t<item>bin\\old.dll</item>\n"
      "\t\t<item>readme.txt</item>\n",
      "\t\t<count>4</count>\n\t\t<item_version>0</item_version>\n\t\t<item>readme.txt</item>\n"
      "\t\t<item>Zeta</item>\n\t\t<item>readme.txt</item>\n\t\t<item>alpha</item>\n");
  const FinalizePatchData record = ReadBack<FinalizePatchData>(text);
  // Four names are read, and the repeated "readme.txt" collapses, which leaves three. "Zeta" comes
  // before "alpha" because 'Z' is byte 0x5A and 'a' is 0x61: the order is by byte, not by
  // alphabet.
  EXPECT_EQ((std::set<std::string>{"Zeta", "alpha", "readme.txt"}), record.forDelete);

  std::ostringstream stream;
  {
    // The inner block destroys the archive before the stream is looked at, so whatever the archive
    // writes on closing is already in the text.
    XmlOArchive archive(stream);
    archive << boost::serialization::make_nvp("finalize_data", record);
  }
  EXPECT_NE(std::string::npos,
            stream.str().find("<count>3</count>\n\t\t<item_version>0</item_version>\n"
                              "\t\t<item>Zeta</item>\n\t\t<item>alpha</item>\n"
                              "\t\t<item>readme.txt</item>\n"))
      << stream.str();
}

TEST(PatchRecordDocument, ReadingVariants) {
  struct Row {
    const char* name;
    std::string text;
    std::string failure;
  };
  // An empty failure means that the text must be read. The root's name may differ and unknown
  // elements after the last known field are passed over, but a field's end tag must match its
  // start tag in case as well. The last row stops right before the delete set, so the reader runs
  // out of input there.
  const Row rows[] = {
      {"the example", kRecordExample, ""},
      {"another root name",
       Replaced(Replaced(kRecordExample, "<finalize_data ", "<record "), "</finalize_data>",
                "</record>"),
       ""},
      {"a field added after forDelete",
       Replaced(kRecordExample, "\t</forDelete>\n",
                "\t</forDelete>\n\t<checksums><n>1</n></checksums>\n"),
       ""},
      {"a negative version", Replaced(kRecordExample, "<version>57<", "<version>-57<"), ""},
      {"misspelled targetDir end tag", Replaced(kRecordExample, "</targetDir>", "</targetdir>"),
       "XML start/end tag mismatch - targetDir"},
      {"a version that is not a number", Replaced(kRecordExample, "<version>57<", "<version>new<"),
       "input stream error"},
      {"a tracked record",
       Replaced(kRecordExample, "<versions class_id=\"1\" tracking_level=\"0\"",
                "<versions class_id=\"1\" tracking_level=\"1\""),
       "unrecognized XML syntax"},
      {"cut inside the document", kRecordExample.substr(0, kRecordExample.find("<forDelete")),
       "input stream error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.failure, RecordFailure(row.text));
  }
  // The row above shows merely that a negative version raises no error. This checks the value
  // itself, and that the entry after it is still read correctly.
  const FinalizePatchData negative =
      ReadBack<FinalizePatchData>(Replaced(kRecordExample, "<version>57<", "<version>-57<"));
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"client", -57}, {"data", 12}}),
            Versions(negative.versions));
}

class ManifestFile : public ::testing::Test {
 protected:
  // Writes the path as a stream does, which for a Boost path includes double quotes around it.
  std::string Quoted(const fs::path& file) {
    std::ostringstream text;
    text << file;
    return text.str();
  }
  TestSupport::TempDir dir_;
};

TEST_F(ManifestFile, ReadsWhatItWrote) {
  const fs::path file = dir_.path() / "versions.xml";
  // "client" appears twice on purpose: neither saving nor reading may merge entries or reorder
  // them.
  const Manifest saved = MakeManifest({{"client", 57}, {"data", -3}, {"client", 60}});
  saved.SaveTo(file.string());
  // Starts with an entry that isn't in the file. Reading must replace the old entries; if it
  // appended to them, "stale" would still be there.
  Manifest read = MakeManifest({{"stale", 1}});
  read.InitFromFile(file);
  EXPECT_EQ(Versions(saved), Versions(read));
}

// The look-up compares whole names and minds case: with "client" stored, neither "CLIENT" nor
// "clien" is found. A miss, also in an empty manifest, gives null.
TEST_F(ManifestFile, FindEntryReturnsTheFirstMatch) {
  Manifest manifest = MakeManifest({{"client", 57}, {"Client", 1}, {"client", 60}});
  LocalVersionManifestEntry* found = manifest.FindEntry("client");
  ASSERT_NE(nullptr, found);
  // Comparing addresses proves two things: the first "client" (57, not 60) is chosen, and the
  // pointer leads into the manifest's own entries, not to a copy. It is therefore valid just as
  // long as that entry stays in place.
  EXPECT_EQ(&manifest.entries.front(), found);
  EXPECT_EQ(nullptr, manifest.FindEntry("CLIENT"));
  EXPECT_EQ(nullptr, manifest.FindEntry("clien"));
  EXPECT_EQ(nullptr, Manifest().FindEntry("client"));
}

TEST_F(ManifestFile, AMissingFileCannotBeRead) {
  const fs::path file = dir_.path() / "versions.xml";
  Manifest manifest;
  try {
    manifest.InitFromFile(file);
    FAIL() << "no exception";
  } catch (const PatchSystem::FileReadError& e) {
    // Quoted already brings its own quotes, so the path stands between two pairs of them in the
    // message.
    EXPECT_EQ("Can't read manifest from \"" + Quoted(file) + "\"", e.what());
    // The system's reason is nested: a missing file reads unlike a disk
    // error in the report.
    EXPECT_NE(nullptr, boost::get_error_info<boost::errinfo_nested_exception>(e));
  }
}

// The diagnostic text of the error keeps the archive's error whole: its
// exact type and its message.
TEST_F(ManifestFile, AFileThatDoesNotReadNestsTheArchiveError) {
  struct Row {
    const char* name;
    std::string text;
    const char* cause;
  };
  // The causes differ in type as well as text: broken syntax or tags give the XML exception, input
  // that ends early gives the general archive exception. In the last row the space in "<item "
  // matters, since it makes the search pass over "<item_version>" and cut at the first real entry.
  const Row rows[] = {
      {"empty file", "",
       "Dynamic exception type: boost::archive::xml_archive_exception\n"
       "  std::exception::what: unrecognized XML syntax\n"},
      {"misspelled end tag", Replaced(kManifestExample, "</component>", "</Component>"),
       "Dynamic exception type: boost::archive::xml_archive_exception\n"
       "  std::exception::what: XML start/end tag mismatch - component\n"},
      {"cut inside the document", kManifestExample.substr(0, kManifestExample.find("<item ")),
       "Dynamic exception type: boost::archive::archive_exception\n"
       "  std::exception::what: input stream error\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one path, and each write replaces the text of the row before.
    const fs::path file = dir_.path() / "versions.xml";
    WriteFile(file, row.text);
    Manifest manifest;
    try {
      manifest.InitFromFile(file);
      ADD_FAILURE() << "no exception";
    } catch (const PatchSystem::FileReadError& e) {
      EXPECT_EQ("Can't read manifest from \"" + Quoted(file) + "\"", e.what());
      const boost::exception_ptr* cause = boost::get_error_info<boost::errinfo_nested_exception>(e);
      // Has to stop the test here, because the pointer is dereferenced in the next step.
      ASSERT_NE(nullptr, cause);
      // The XML exception derives from archive_exception, so this check accepts both kinds. The
      // exact type is pinned by the diagnostic text below.
      EXPECT_THROW(boost::rethrow_exception(*cause), boost::archive::archive_exception);
      // The diagnostic of the outer error includes that of the nested one, which is how the type
      // and message of the cause can be found in it.
      const std::string diagnostic = boost::diagnostic_information(e);
      EXPECT_NE(std::string::npos, diagnostic.find(row.cause)) << diagnostic;
    }
  }
}

TEST_F(ManifestFile, AFailedSaveNestsTheCause) {
  // The parent folder doesn't exist, so the file can't be opened for writing.
  const fs::path file = dir_.path() / "missing" / "versions.xml";
  try {
    MakeManifest({{"client", 57}}).SaveTo(file.string());
    FAIL() << "no exception";
  } catch (const PatchSystem::FileWriteError& e) {
    // Unlike the read error, this message gives the path without quotes.
    EXPECT_EQ("Manifest: Can't save to " + file.string(), e.what());
    const boost::exception_ptr* cause = boost::get_error_info<boost::errinfo_nested_exception>(e);
    ASSERT_NE(nullptr, cause);
    // The nested cause is our own SerializationError, not Boost's archive exception as in the read
    // tests.
    EXPECT_THROW(boost::rethrow_exception(*cause), SerializationError);
    EXPECT_NE(std::string::npos, boost::diagnostic_information(e).find("output stream error"));
  }
  // A failed save must not leave behind the folder it lacked.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

}  // namespace

namespace {

// `text` with every LF written as `lineEnd`.
std::string WithLineEnds(const std::string& text, const std::string& lineEnd) {
  std::string out;
  // Expects text with LF line ends, as the examples have. With "\r" as the line end, no LF is left
  // in the result.
  for (char c : text) {
    if (c == '\n') {
      out += lineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

// Records and manifests written on Windows (CR LF), on POSIX (LF) or by hand
// (a mix, a lone CR) read alike on every platform. A value that spans lines
// reads with LF line ends, as XML says.
TEST(RecordLineEnds, RecordsAndManifestsReadAlikeWithEveryLineEnd) {
  TestSupport::TempDir dir;
  struct Row {
    const char* name;
    std::string lineEnd;
  };
  // The lone CR row leaves a file without a single LF, so a reader that merely dropped each CR
  // would join the lines and fail here.
  const Row rows[] = {{"LF", "\n"}, {"CR LF", "\r\n"}, {"CR", "\r"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A delete name and a component name whose value spans two lines.
    const std::string record =
        Replaced(Replaced(kRecordExample, "<item>readme.txt<", "<item>read\nme.txt<"),
                 "<component>data<", "<component>da\nta<");
    // The row's name is part of the path, so each row has its own folder. The path also has a
    // space and letters outside ASCII, which tests opening such files along the way.
    const fs::path recordFile = dir.path() / "Grüße Spiel" / row.name / "patch_info.xml";
    // The line ends are replaced after the values were split, so the breaks inside the values
    // change too. In the CR LF row the file holds "read", CR, LF, "me.txt", and the reader must
    // return "read\nme.txt".
    WriteFile(recordFile, WithLineEnds(record, row.lineEnd));
    const FinalizePatchData read = LoadObjectFromFile<FinalizePatchData>(recordFile);
    EXPECT_EQ(read.targetDirName, "C:\\Apps\\Example");
    EXPECT_EQ(read.forDelete, (std::set<std::string>{"bin\\old.dll", "read\nme.txt"}));
    EXPECT_EQ(Versions(read.versions),
              (std::vector<std::pair<std::string, int>>{{"client", 57}, {"da\nta", 12}}));

    const fs::path manifestFile = recordFile.parent_path() / "versions.xml";
    WriteFile(manifestFile,
              WithLineEnds(Replaced(kManifestExample, "<component>client<", "<component>cli\nent<"),
                           row.lineEnd));
    Manifest manifest;
    manifest.InitFromFile(manifestFile);
    EXPECT_EQ(Versions(manifest), (std::vector<std::pair<std::string, int>>{{"cli\nent", 57}}));
  }
}

// A CR that the document means is a character reference, not a line end.
TEST(RecordLineEnds, ACarriageReturnReferenceStaysInTheValue) {
  TestSupport::TempDir dir;
  const fs::path file = dir.path() / "patch_info.xml";
  // On disk the name becomes "read&#13;", CR, LF, "me.txt". The line end is first reduced to LF
  // and then the reference becomes a CR, which gives "read\r\nme.txt". Were the reference resolved
  // first, its CR would be taken for a line end and lost.
  WriteFile(file,
            WithLineEnds(Replaced(kRecordExample, "<item>readme.txt<", "<item>read&#13;\nme.txt<"),
                         "\r\n"));
  EXPECT_EQ(LoadObjectFromFile<FinalizePatchData>(file).forDelete,
            (std::set<std::string>{"bin\\old.dll", "read\r\nme.txt"}));
}

// The count check (a count the rest of the input cannot hold fails before
// anything is allocated) sees the document's own characters, CR LF or not.
TEST(RecordLineEnds, TheCountCheckHoldsWithCrLf) {
  TestSupport::TempDir dir;
  const fs::path file = dir.path() / "patch_info.xml";
  // The first match is the count of the version entries: its line has three tabs, and the
  // pattern's two match the last two of them. 2000000000 still fits a 32-bit signed integer, so
  // the number itself is readable and the failure comes from its size against the input that
  // remains.
  WriteFile(file, WithLineEnds(Replaced(kRecordExample, "\t\t<count>2</count>\n",
                                        "\t\t<count>2000000000</count>\n"),
                               "\r\n"));
  try {
    LoadObjectFromFile<FinalizePatchData>(file);
    FAIL() << "no exception";
  } catch (const boost::archive::archive_exception& e) {
    // The same message as for a document that is cut short, since in both cases the input can't
    // supply what was announced.
    EXPECT_STREQ(e.what(), "input stream error");
  }
}

}  // namespace
