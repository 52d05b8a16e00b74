// SaveObjectToFile and LoadObjectFromStream: the temporary name, the rename
// that replaces, and what a failed save leaves behind and reports.
#include "MainLogic/Misc/Serialization.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/archive/archive_exception.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/string.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"

namespace {

namespace fs = boost::filesystem;

struct Record {
  std::string text;
  int number = 0;
};

// One function serves both directions: the & operator writes with a saving archive and reads with
// a loading one. The names become the XML elements, and loading reads the members in this same
// order, so a change here also changes kSampleDocument.
template <class Archive>
void serialize(Archive& archive, Record& record, const unsigned int) {
  archive& boost::serialization::make_nvp("text", record.text);
  archive& boost::serialization::make_nvp("number", record.number);
}

using TestSupport::ReadFile;
using TestSupport::WriteFile;

// Sorted, because a directory is listed in no particular order and the tests compare whole lists.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The text holds all five characters that XML escapes, and the number is negative, so a round trip
// shows whether escapes and sign survive.
Record Sample() { return Record{"a<b & 'c' \"d\" >", -42}; }

// The element finalize_data is the tag given to SaveObjectToFile, so only saves with that tag can
// match this text. The version in the root element is written by Boost.Serialization itself and
// can change with the library's release.
const char* const kSampleDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
    "<finalize_data class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<text>a&lt;b &amp; &apos;c&apos; &quot;d&quot; &gt;</text>\n"
    "\t<number>-42</number>\n"
    "</finalize_data>\n"
    "</boost_serialization>\n"
    "\n";

class SaveObjectToFileTest : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_;
};

TEST_F(SaveObjectToFileTest, WritesTheDocumentAndLogsIt) {
  const fs::path file = dir_.path() / "patch_info.xml";
  TestSupport::LogCapture log;
  SaveObjectToFile(file, Sample(), "finalize_data");
  EXPECT_EQ(kSampleDocument, TestSupport::ReadTextFile(file));
  // The finished file is alone in the directory: the temporary one has become it by the rename.
  EXPECT_EQ(std::vector<std::string>{"patch_info.xml"}, Names(dir_.path()));
  // Streaming a path adds the quotes and escapes, so the expected line has them just as the log
  // does.
  std::ostringstream quoted;
  quoted << file;
  EXPECT_TRUE(log.AnyRawLineEndsWith("d: Saving object with tag finalize_data to file " +
                                     quoted.str() + ".\n"));
}

TEST_F(SaveObjectToFileTest, ReplacesAnOlderFile) {
  const fs::path file = dir_.path() / "versions.xml.new";
  WriteFile(file, "older and longer content than the new document could ever be, really");
  SaveObjectToFile(file, Sample(), "finalize_data");
  EXPECT_EQ(kSampleDocument, TestSupport::ReadTextFile(file));
  EXPECT_EQ(std::vector<std::string>{"versions.xml.new"}, Names(dir_.path()));
}

// The temporary file is left behind when the final rename fails (the
// target is a directory that is not empty), which shows its name; the
// file system's error leaves the function unchanged.
TEST_F(SaveObjectToFileTest, TheTemporaryNameReplacesTheExtension) {
  struct Row {
    const char* target;
    const char* temporary;
  };
  // Only the last extension is replaced, so patch_info.xml.new keeps its .xml, while a name
  // without an extension gains .tmp.
  const Row rows[] = {
      {"patch_info.xml.new", "patch_info.xml.tmp"},
      {"patch_info.xml", "patch_info.tmp"},
      {"data", "data.tmp"},
      {"archive.tar.gz", "archive.tar.tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    TestSupport::TempDir dir;
    const fs::path target = dir.path() / row.target;
    fs::create_directory(target);
    WriteFile(target / "inside", "x");
    EXPECT_THROW(SaveObjectToFile(target, Sample(), "finalize_data"), fs::filesystem_error);
    // The temporary file already holds the whole document, which shows that writing is finished
    // before the rename is tried.
    EXPECT_EQ(kSampleDocument, TestSupport::ReadTextFile(dir.path() / row.temporary));
    EXPECT_EQ("x", ReadFile(target / "inside"));
  }
}

// The nested cause of `e`, or null.
boost::exception_ptr Cause(const boost::exception& e) {
  // The pointer leads into the exception itself, so the value is returned as a copy that stays
  // usable later. An empty exception_ptr stands for "no cause" and tests as false.
  const boost::exception_ptr* cause = boost::get_error_info<boost::errinfo_nested_exception>(e);
  return cause ? *cause : boost::exception_ptr();
}

TEST_F(SaveObjectToFileTest, IntoAMissingDirectoryCreatesNothing) {
  const fs::path file = dir_.path() / "missing" / "patch_info.xml";
  try {
    SaveObjectToFile(file, Sample(), "finalize_data");
    FAIL() << "no exception";
  } catch (const SerializationError& e) {
    std::ostringstream expected;
    expected << "Can't save object with tag finalize_data to file " << file;
    EXPECT_EQ(expected.str(), e.what());
    // The cause is the system's error of the failed stream, and below it the
    // archive's own error.
    const boost::exception_ptr cause = Cause(e);
    ASSERT_TRUE(cause);
    try {
      // An exception_ptr does not show its type; throwing it again and catching it is the way to
      // look inside, hence the nested try blocks.
      boost::rethrow_exception(cause);
    } catch (const SerializationError& write) {
      std::ostringstream writeMessage;
      // The number for a missing folder depends on the system, so it is asked for and not written
      // out here.
      const boost::system::error_code missingFolder(TestSupport::MissingFolderError(),
                                                    boost::system::system_category());
      writeMessage << "Can't write " << dir_.path() / "missing" / "patch_info.tmp"
                   << ": " << LogSystem::ErrorCodeText(missingFolder);
      EXPECT_EQ(writeMessage.str(), write.what());
      const boost::exception_ptr archiveCause = Cause(write);
      ASSERT_TRUE(archiveCause);
      try {
        boost::rethrow_exception(archiveCause);
      } catch (const boost::archive::archive_exception& archive) {
        // The innermost error is the archive's report that its output stream had failed.
        EXPECT_EQ(boost::archive::archive_exception::output_stream_error, archive.code);
      } catch (...) {
        ADD_FAILURE() << "the second cause is not the archive's error: "
                      << boost::current_exception_diagnostic_information();
      }
    } catch (...) {
      ADD_FAILURE() << "the cause is not the stream's error: "
                    << boost::current_exception_diagnostic_information();
    }
    // The diagnostic text of the whole error keeps the archive's message.
    EXPECT_NE(std::string::npos, boost::diagnostic_information(e).find("output stream error"))
        << boost::diagnostic_information(e);
  }
  // Neither the missing folder nor a temporary file may appear, so the directory above stays
  // empty.
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(SaveObjectToFileTest, ATemporaryFileThatCannotBeOpenedLeavesTheTargetUntouched) {
  const fs::path file = dir_.path() / "versions.xml";
  WriteFile(file, "old");
  // A directory under the temporary name makes opening the file for writing fail. The save then
  // stops before the rename, which is why the old content is still there.
  fs::create_directory(dir_.path() / "versions.tmp");
  EXPECT_THROW(SaveObjectToFile(file, Sample(), "manifest"), SerializationError);
  EXPECT_EQ("old", ReadFile(file));
}

// A full disk shows only when the last buffered bytes are written: the save
// must fail, not report success with a cut document.
TEST_F(SaveObjectToFileTest, AFullDiskIsAFailureAndLeavesTheTargetUntouched) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const fs::path file = dir_.path() / "versions.xml";
  WriteFile(file, "old");
  // The temporary file opens without trouble through this link, but writes to /dev/full fail for
  // lack of space. The failure thus comes later than in the test above, when the buffered text is
  // flushed.
  fs::create_symlink("/dev/full", dir_.path() / "versions.tmp");
  try {
    SaveObjectToFile(file, Sample(), "manifest");
    FAIL() << "no exception";
  } catch (const SerializationError& e) {
    // A find result of 0 means the message starts with this text; the path after it varies with
    // the temporary directory.
    EXPECT_EQ(0u, std::string(e.what()).find("Can't save object with tag manifest to file "));
    EXPECT_TRUE(Cause(e));
    // The system's own text, not what the archive made of the failed stream.
    const std::string text = boost::diagnostic_information(e);
    EXPECT_NE(text.find("Can't write "), std::string::npos) << text;
    // 1C is 28 in hexadecimal, the number of ENOSPC on Linux, the "no space" error that /dev/full
    // gives.
    EXPECT_NE(text.find(": {system#1C: No space left on device}"), std::string::npos) << text;
    EXPECT_EQ(text.find("std::bad_cast"), std::string::npos) << text;
  }
  EXPECT_EQ("old", ReadFile(file));
}

TEST(LoadObjectFromStream, ReadsADocumentSavedUnderAnyRootName) {
  TestSupport::TempDir dir;
  const fs::path file = dir.path() / "patch_info.xml";
  SaveObjectToFile(file, Sample(), "finalize_data");
  std::ifstream stream = FileStreams::OpenForReading(file);
  // The loader is given no tag, although the document was saved under finalize_data, so the root
  // name does not have to be known for reading.
  const Record back = LoadObjectFromStream<Record>(stream);
  EXPECT_EQ(Sample().text, back.text);
  EXPECT_EQ(-42, back.number);
}

TEST(LoadObjectFromStream, FailsOnAStreamThatIsNotADocument) {
  TestSupport::TempDir dir;
  // The stream has already failed to open, and nothing checks it here: the archive finds out when
  // it reads the header and throws the same type as for text that is no document.
  fs::ifstream missing(dir.path() / "missing.xml");
  EXPECT_THROW(LoadObjectFromStream<Record>(missing), boost::archive::archive_exception);
  std::istringstream text("not a document");
  EXPECT_THROW(LoadObjectFromStream<Record>(text), boost::archive::archive_exception);
}

}  // namespace
