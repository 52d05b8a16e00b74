// The watchdog info document: reading it from text, on the edge cases of
// its format, and writing it with our output archive. No application object
// exists here, as in the fuzzer: the defaults of Process::Params must not
// need one.
#include "tools/watchdog/WatchDogInfo.h"

#include <list>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/archive/archive_exception.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Misc/XmlArchive.h"
#include "MainLogic/Platform/Environment.h"

namespace {

// The tests below depend on the exact bytes: they edit it by searching for pieces of it, expect
// positions counted in its lines and columns, and compare our writer's output with it. The tabs,
// the LF line ends and the order of the elements therefore can't change without changing those
// rows.
const char* const kExample =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
    "<ob class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<sWatchDogDir>C:\\Apps\\Example\\update_tmp</sWatchDogDir>\n"
    "\t<parentProcess class_id=\"1\" tracking_level=\"0\" version=\"1\">\n"
    "\t\t<execPath>C:\\Apps\\Example\\app.exe</execPath>\n"
    "\t\t<workDir>C:\\Apps\\Example</workDir>\n"
    "\t\t<arguments class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t\t<count>2</count>\n"
    "\t\t\t<item_version>0</item_version>\n"
    "\t\t\t<item>-first</item>\n"
    "\t\t\t<item>second value</item>\n"
    "\t\t</arguments>\n"
    "\t\t<encodedOutput>1</encodedOutput>\n"
    "\t</parentProcess>\n"
    "</ob>\n"
    "</boost_serialization>\n";

// The example with the first occurrence of `from` replaced by `to`.
std::string Edited(const std::string& from, const std::string& to) {
  std::string text = kExample;
  const std::size_t at = text.find(from);
  // A piece that isn't found marks the test as failed but lets it go on, so the replacement has to
  // be guarded: replace() at npos would throw std::out_of_range and hide the message that names
  // the piece.
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The example with several replacements, each of a first occurrence.
std::string EditedAll(std::initializer_list<std::pair<std::string, std::string>> edits) {
  std::string text = kExample;
  // The edits run in order, and each search starts again at the beginning of the text as already
  // edited. A later pair can therefore match what an earlier one put in, so the order of the pairs
  // matters when they overlap.
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// The text of the archive exception the read throws; empty when none is.
std::string Failure(const std::string& text) {
  try {
    // The result is dropped, as only the error counts. An exception of another type is not caught
    // here and fails the calling test by itself.
    ReadWatchDogInfo(text);
  } catch (const boost::archive::archive_exception& e) {
    return e.what();
  }
  return std::string();
}

TEST(ReadWatchDogInfo, ReadsTheExampleDocument) {
  const PatchSystem::WatchDogInfo info = ReadWatchDogInfo(kExample);
  EXPECT_EQ("C:\\Apps\\Example\\update_tmp", info.sWatchDogDir);
  EXPECT_EQ("C:\\Apps\\Example\\app.exe", info.parentProcess.execPath);
  EXPECT_EQ("C:\\Apps\\Example", info.parentProcess.workDir);
  // The lists compare element by element, so the order of the arguments is checked along with
  // their text.
  EXPECT_EQ((std::list<std::string>{"-first", "second value"}), info.parentProcess.arguments);
  EXPECT_TRUE(info.parentProcess.encodedOutput);
}

TEST(ReadWatchDogInfo, AcceptedVariants) {
  struct Row {
    const char* name;
    // Each row changes the example in one respect. No row touches the value of the working
    // directory or the watchdog directory, so these two have no column and the loop expects the
    // example's values.
    std::string text;
    std::list<std::string> arguments;
    // With parameters of version 0 the element is not read as a field and the default, true,
    // stays. That is why the second row writes 0 and still expects true, while the same 0 under
    // version 1 gives false.
    bool encodedOutput;
    std::string execPath;
  };
  const std::list<std::string> both = {"-first", "second value"};
  const std::string exe = "C:\\Apps\\Example\\app.exe";
  // Added elements are accepted here after the last field a record is known to have, in the
  // parameters as well as in the root; one placed before an expected field is among the rejected
  // variants. The count rules the list: with a count of 1 and two items, the second item is passed
  // over and only "-first" is read.
  const Row rows[] = {
      {"parameters of version 0 without encodedOutput",
       EditedAll(
           {{"version=\"1\">", "version=\"0\">"}, {"\t\t<encodedOutput>1</encodedOutput>\n", ""}}),
       both, true, exe},
      {"parameters of version 0 with an encodedOutput element: skipped",
       EditedAll(
           {{"version=\"1\">", "version=\"0\">"}, {"<encodedOutput>1<", "<encodedOutput>0<"}}),
       both, true, exe},
      {"encodedOutput 0", Edited("<encodedOutput>1<", "<encodedOutput>0<"), both, false, exe},
      {"an added field after encodedOutput",
       Edited("</encodedOutput>\n", "</encodedOutput>\n\t\t<newField>x</newField>\n"), both, true,
       exe},
      {"an added field with nested elements",
       Edited("</encodedOutput>\n",
              "</encodedOutput>\n\t\t<env class_id=\"9\" tracking_level=\"0\" version=\"0\">"
              "<count>1</count><item><k>a</k><v>b</v></item></env>\n"),
       both, true, exe},
      {"an added self-closing field",
       Edited("</encodedOutput>\n", "</encodedOutput>\n\t\t<hidden/>\n"), both, true, exe},
      {"self-closing fields around an added one",
       Edited("</encodedOutput>\n", "</encodedOutput><a/><b>1</b><c x=\"1\"/>"), both, true, exe},
      {"an added field in the root",
       Edited("\t</parentProcess>\n", "\t</parentProcess>\n\t<more>1</more>\n"), both, true, exe},
      {"numbers surrounded by blanks",
       EditedAll({{"<count>2<", "<count> 2 <"}, {"<encodedOutput>1<", "<encodedOutput>\t1\n<"}}),
       both, true, exe},
      {"count 0 and no items",
       EditedAll({{"<count>2</count>", "<count>0</count>"},
                  {"\t\t\t<item>-first</item>\n\t\t\t<item>second value</item>\n", ""}}),
       {},
       true,
       exe},
      {"items beyond count", Edited("<count>2</count>", "<count>1</count>"), {"-first"}, true, exe},
      {"missing wrapper end tag", Edited("</boost_serialization>\n", ""), both, true, exe},
      {"entities", Edited("app.exe<", "a&amp;b &lt;&gt;&quot;&apos;.exe<"), both, true,
       "C:\\Apps\\Example\\a&b <>\"'.exe"},
      {"leading and trailing blanks kept",
       EditedAll({{"<execPath>C", "<execPath>  C"}, {"exe</execPath>", "exe \t</execPath>"}}), both,
       true, "  " + exe + " \t"},
      {"UTF-8 text", Edited("app.exe<", "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3.exe<"), both, true,
       "C:\\Apps\\Example\\\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3.exe"},
      {"misspelled start tag, correct end tag", Edited("<workDir>", "<workdir>"), both, true, exe},
      {"another root name", Edited("<ob ", "<root "), both, true, exe},
      {"library version 3 without item_version",
       EditedAll(
           {{"version=\"9\"", "version=\"3\""}, {"\t\t\t<item_version>0</item_version>\n", ""}}),
       both, true, exe},
      {"line ends CR LF",
       [] {
         std::string text;
         // The example holds no CR of its own, so putting one before each LF gives pure CR LF line
         // ends.
         for (char c : std::string(kExample)) {
           if (c == '\n') text += '\r';
           text += c;
         }
         return text;
       }(),
       both, true, exe},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new object for each row, so a field the reader leaves alone shows its default and not the
    // value of the row before.
    PatchSystem::WatchDogInfo info;
    // The assertion ends the whole test at the first row that doesn't read, as the comparisons
    // below would then only look at defaults.
    ASSERT_NO_THROW(info = ReadWatchDogInfo(row.text)) << row.text;
    EXPECT_EQ(row.execPath, info.parentProcess.execPath);
    EXPECT_EQ("C:\\Apps\\Example", info.parentProcess.workDir);
    EXPECT_EQ("C:\\Apps\\Example\\update_tmp", info.sWatchDogDir);
    EXPECT_EQ(row.arguments, info.parentProcess.arguments);
    EXPECT_EQ(row.encodedOutput, info.parentProcess.encodedOutput);
  }
}

// The launcher may write its document with either line end; a value that
// spans lines reads with LF line ends on every platform, as XML says, and a
// CR the document means is written as a reference.
TEST(ReadWatchDogInfo, LineEndsInsideValues) {
  struct Row {
    const char* name;
    // The line end of the document around the value. It is independent of the line breaks inside
    // the value, which `written` gives byte by byte and `read` gives as they must arrive.
    std::string lineEnd;
    std::string written;
    std::string read;
  };
  // In the last row the reference yields a CR that is kept, while the CR LF typed after it becomes
  // a single LF; together they read as "a\r\nb". A raw CR in the same place would have been folded
  // into the line end.
  const Row rows[] = {
      {"LF", "\n", "two\nlines", "two\nlines"},
      {"CR LF", "\r\n", "two\r\nlines", "two\nlines"},
      {"lone CR", "\r", "two\rlines", "two\nlines"},
      {"CR LF around an empty line", "\r\n", "a\r\n\r\nb\r\n", "a\n\nb\n"},
      {"a CR reference", "\r\n", "a&#13;\r\nb", "a\r\nb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The document's line ends, and the value's own ones exactly as given.
    const std::string plain = Edited("<item>second value<", "<item>" + row.written + "<");
    // The value has to be found before the line ends are changed, because the loop must copy it
    // untouched. Without that, the value "two\r\nlines" would become "two\r\r\nlines" in the CR LF
    // row.
    const std::size_t at = plain.find(row.written);
    std::string text;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (i == at) {
        text += row.written;
        // Skips the rest of the value just copied; the loop's own increment accounts for the last
        // character.
        i += row.written.size() - 1;
      } else if (plain[i] == '\n') {
        text += row.lineEnd;
      } else {
        text += plain[i];
      }
    }
    PatchSystem::WatchDogInfo info;
    ASSERT_NO_THROW(info = ReadWatchDogInfo(text)) << text;
    // The first argument is compared as well, so a line end that leaks from the document into a
    // neighbouring value is noticed.
    EXPECT_EQ(info.parentProcess.arguments, (std::list<std::string>{"-first", row.read}));
    EXPECT_EQ(info.parentProcess.execPath, "C:\\Apps\\Example\\app.exe");
  }
}

TEST(ReadWatchDogInfo, RejectedVariants) {
  struct Row {
    const char* name;
    std::string text;
    std::string message;
  };
  // The tag error names the field that was expected, not the tag that was found. With <extra>
  // before execPath, the reader takes <extra> as the start of execPath and fails at </extra>; a
  // wrong start tag alone is accepted, as the variants above show. The absurd count must end with
  // the same error as a count that is one too high. The second cut falls 40 characters after the
  // start of </encodedOutput>, which is past <deeper> and inside </parentProcess>, so the skipping
  // itself runs out of text.
  const Row rows[] = {
      {"empty input", "", "unrecognized XML syntax"},
      {"not a document", "hello", "unrecognized XML syntax"},
      {"invalid signature", Edited("serialization::archive", "serialization::other"),
       "invalid signature"},
      {"parameters of version 1 without encodedOutput",
       Edited("\t\t<encodedOutput>1</encodedOutput>\n", ""), "input stream error"},
      {"fewer items than count", Edited("<count>2</count>", "<count>3</count>"),
       "input stream error"},
      {"misspelled end tag", Edited("</workDir>", "</workdir>"),
       "XML start/end tag mismatch - workDir"},
      {"an unexpected element before an expected field",
       Edited("\t\t<execPath>", "\t\t<extra>1</extra><execPath>"),
       "XML start/end tag mismatch - execPath"},
      {"encodedOutput neither 0 nor 1", Edited("<encodedOutput>1<", "<encodedOutput>2<"),
       "input stream error"},
      {"encodedOutput as a word", Edited("<encodedOutput>1<", "<encodedOutput>true<"),
       "input stream error"},
      {"document cut inside the root", std::string(kExample).substr(0, 300), "input stream error"},
      {"document cut inside skipped elements",
       Edited("</encodedOutput>\n", "</encodedOutput>\n<new><deeper>")
           .substr(0, std::string(kExample).find("</encodedOutput>") + 40),
       "input stream error"},
      {"a tracked record",
       Edited("tracking_level=\"0\" version=\"1\"", "tracking_level=\"1\" version=\"1\""),
       "unrecognized XML syntax"},
      {"an absurd count", Edited("<count>2</count>", "<count>1000000000000</count>"),
       "input stream error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A variant that reads without error gives an empty text, which matches no row, so it fails
    // here too.
    EXPECT_EQ(row.message, Failure(row.text)) << row.text;
  }
}

// The run reads the document for a person: where reading stopped, which
// element it was in, and why, in one message; the archive's own error stays
// nested, and the code says the hand-over is at fault.
TEST(ReadHandOverDocument, SaysWhereReadingStopped) {
  // The CR LF row expects the same position as the LF row: a CR before an LF must not count as a
  // line of its own.
  const auto withCrLf = [](const std::string& text) {
    std::string crLf;
    for (const char c : text) {
      if (c == '\n') crLf += '\r';
      crLf += c;
    }
    return crLf;
  };
  const std::string misspelled = Edited("</workDir>", "</workdir>");
  const std::string prefix = "The watchdog info on standard input does not read at ";
  struct Row {
    const char* name;
    std::string text;
    std::string message;
  };
  // A column is the one after the last character consumed: 36 characters read give column 37. In
  // the row with the two-byte letter the line has 2 tabs, 9 characters of start tag, 7 of value
  // and 10 of end tag, 28 in all, so column 29; counted in bytes it would be 30. For the word in
  // encodedOutput, reading stops before the value: 2 tabs and 15 characters of tag give column 18.
  const Row rows[] = {
      {"empty input", "", "line 1, column 1, before the root element: unrecognized XML syntax"},
      {"a damaged declaration", "<?xml version=\"1.0\"\n<!DOCTYPE",
       "line 2, column 10, before the root element: unrecognized XML syntax"},
      // "\t\t<workDir>C:\Apps\Example</workdir>": 36 characters.
      {"misspelled end tag", misspelled,
       "line 8, column 37, in the element workDir: XML start/end tag mismatch - workDir"},
      {"the same with CR LF line ends", withCrLf(misspelled),
       "line 8, column 37, in the element workDir: XML start/end tag mismatch - workDir"},
      {"columns count characters, not bytes",
       EditedAll({{"C:\\Apps\\Example</workDir>", "C:\\\xC3\x84pps</workdir>"}}),
       "line 8, column 29, in the element workDir: XML start/end tag mismatch - workDir"},
      {"cut after the first argument",
       std::string(kExample).substr(0, std::string(kExample).find("\t\t\t<item>second")),
       "line 13, column 1, in the element item: input stream error"},
      {"encodedOutput as a word", Edited("<encodedOutput>1<", "<encodedOutput>true<"),
       "line 15, column 18, in the element encodedOutput: input stream error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      ReadHandOverDocument(row.text);
      // Without this, a document that reads by mistake would pass through the row with nothing
      // checked.
      ADD_FAILURE() << "read";
    } catch (const SerializationError& error) {
      // The first ": " splits the row's message in two. What stands before it, the position and
      // the element, is the text of the outer error; what stands after it must be the text of the
      // nested archive error.
      EXPECT_EQ(prefix + row.message.substr(0, row.message.find(": ")), error.what());
      const ReasonCode* code = boost::get_error_info<ReasonCodeInfo>(error);
      // get_error_info gives a null pointer when the error carries no such detail, so the pointer
      // is asserted before it is followed.
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(*code, ReasonCode::BadHandOver);
      const boost::exception_ptr* cause =
          boost::get_error_info<boost::errinfo_nested_exception>(error);
      ASSERT_NE(cause, nullptr);
      try {
        // The nested error is kept as an exception pointer, and throwing it again is the way to
        // get at its type and text. An error of a type other than the archive's would leave the
        // test as an uncaught exception.
        boost::rethrow_exception(*cause);
      } catch (const boost::archive::archive_exception& archive) {
        EXPECT_EQ(row.message.substr(row.message.find(": ") + 2), archive.what());
      }
    }
  }
  // The good document must come through this entry point as well, not only through
  // ReadWatchDogInfo.
  EXPECT_EQ(ReadHandOverDocument(kExample).parentProcess.workDir, "C:\\Apps\\Example");
}

std::string Write(const PatchSystem::WatchDogInfo& info) {
  std::ostringstream stream;
  {
    // The inner block ends the archive before the text is taken, because a Boost XML archive
    // writes its closing root tag when it is destroyed. Taking the text earlier would give a
    // document without its end.
    XmlOArchive archive(stream);
    archive << boost::serialization::make_nvp("ob", info);
  }
  return stream.str();
}

// Holds the same values as kExample and has to change together with it, as the next test compares
// the two as text.
PatchSystem::WatchDogInfo ExampleInfo() {
  PatchSystem::WatchDogInfo info;
  info.sWatchDogDir = "C:\\Apps\\Example\\update_tmp";
  info.parentProcess.execPath = "C:\\Apps\\Example\\app.exe";
  info.parentProcess.workDir = "C:\\Apps\\Example";
  info.parentProcess.arguments = {"-first", "second value"};
  info.parentProcess.encodedOutput = true;
  return info;
}

// Ties the reader's tests to the writer: the example that the variants above are cut from is what
// our own archive produces, byte for byte.
TEST(WatchDogInfoDocument, OurWriterWritesTheExample) {
  // Boost's writer ends every document with an empty line.
  EXPECT_EQ(std::string(kExample) + "\n", Write(ExampleInfo()));
}

TEST(WatchDogInfoDocument, WhatOurWriterWritesReadsBack) {
  struct Row {
    const char* name;
    std::list<std::string> arguments;
    bool encodedOutput;
  };
  // The rows cover an empty list, an empty string as an item of its own, blanks at both ends, the
  // characters XML must escape, text outside ASCII and a line break. The first row also writes
  // encodedOutput as false, the opposite of its default, so a reader that passed over it would be
  // caught.
  const Row rows[] = {
      {"no arguments", {}, false},
      {"one argument", {"-a"}, true},
      {"awkward text", {"  blanks  ", "a<b & 'c' \"d\" >", "", "\xE2\x82\xAC", "line\nend"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PatchSystem::WatchDogInfo info = ExampleInfo();
    info.parentProcess.arguments = row.arguments;
    info.parentProcess.encodedOutput = row.encodedOutput;
    info.sWatchDogDir = " /tmp/a&b <c>";
    const std::string text = Write(info);
    // A round trip alone would also succeed if writer and reader agreed on some other header, so
    // the header is checked in the text itself.
    EXPECT_NE(
        std::string::npos,
        text.find("<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"));
    const PatchSystem::WatchDogInfo back = ReadWatchDogInfo(text);
    EXPECT_EQ(info.sWatchDogDir, back.sWatchDogDir);
    EXPECT_EQ(info.parentProcess.execPath, back.parentProcess.execPath);
    EXPECT_EQ(info.parentProcess.workDir, back.parentProcess.workDir);
    EXPECT_EQ(info.parentProcess.arguments, back.parentProcess.arguments);
    EXPECT_EQ(info.parentProcess.encodedOutput, back.parentProcess.encodedOutput);
  }
}

TEST(WatchDogInfoDocument, DefaultsWithoutAnApplicationObject) {
  // These are the values that remain when a document leaves a field out; encodedOutput in
  // particular is what documents with parameters of version 0 end up with.
  const PatchSystem::WatchDogInfo info;
  EXPECT_EQ("", info.sWatchDogDir);
  // The system still names the executable; the arguments are not known.
  EXPECT_FALSE(info.parentProcess.execPath.empty());
  EXPECT_EQ(Platform::CurrentExecutablePath(), info.parentProcess.execPath);
  EXPECT_TRUE(info.parentProcess.arguments.empty());
  EXPECT_TRUE(info.parentProcess.encodedOutput);
}

}  // namespace
