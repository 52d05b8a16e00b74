// The XML archives: the reader's tolerance of unexpected elements and its
// failures, and the writer's documents against Boost's own.
#include "MainLogic/Misc/XmlArchive.h"

#include <list>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>

#include "MainLogic/Base/FileStreams.h"

namespace {

using boost::serialization::make_nvp;

struct Leaf {
  std::string text;
  int number = 0;
};

// Fields are read by position, so the order here is the order in the document; the pieces in Body
// repeat it.
template <class Archive>
void serialize(Archive& archive, Leaf& leaf, const unsigned int) {
  archive& make_nvp("text", leaf.text);
  archive& make_nvp("number", leaf.number);
}

struct Node {
  std::string name;
  Leaf leaf;
  std::list<std::string> items;
  std::set<std::string> names;
};

template <class Archive>
void serialize(Archive& archive, Node& node, const unsigned int) {
  archive& make_nvp("name", node.name);
  archive& make_nvp("leaf", node.leaf);
  archive& make_nvp("items", node.items);
  archive& make_nvp("names", node.names);
}

// The writer's documents must begin with exactly this text, and the framing test cuts it off by
// its length, so Body::Text has to start with it unchanged.
const char* const kFraming =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n";

// The body of a valid Node document, pieces that the cases below replace.
struct Body {
  // The defaults decode to n, t, 5, {a, b} and {x}, which is what the tests expect wherever an
  // edit leaves a piece alone.
  std::string name = "<name>n</name>";
  std::string leafFields = "<text>t</text><number>5</number>";
  std::string afterLeaf = "";
  std::string items = "<count>2</count><item_version>0</item_version><item>a</item><item>b</item>";
  std::string names = "<count>1</count><item_version>0</item_version><item>x</item>";
  std::string afterNames = "";
  // The ends of the root and of the wrapper are pieces of their own so that a case can cut the
  // document short.
  std::string rootEnd = "</ob>";
  std::string wrapperEnd = "\n</boost_serialization>\n";

  std::string Text() const {
    return std::string(kFraming) + "<ob class_id=\"0\" tracking_level=\"0\" version=\"0\">\n\t" +
           name + "\n\t<leaf class_id=\"1\" tracking_level=\"0\" version=\"0\">" + leafFields +
           "</leaf>" + afterLeaf + "\n\t<items class_id=\"2\" tracking_level=\"0\" version=\"0\">" +
           items + "</items>\n\t<names class_id=\"3\" tracking_level=\"0\" version=\"0\">" + names +
           "</names>" + afterNames + "\n" + rootEnd + wrapperEnd;
  }
};

// no_tracking is the flag that turns on skipping in XmlIArchive, and it is the default here; tests
// that want the strict reader pass 0.
Node Read(const std::string& text, unsigned int flags = boost::archive::no_tracking) {
  std::istringstream stream(text);
  Node node;
  XmlIArchive archive(stream, flags);
  archive >> make_nvp("ob", node);
  return node;
}

// The text of the archive exception a read throws; empty when none is.
std::string ReadFailure(const std::string& text, unsigned int flags = boost::archive::no_tracking) {
  try {
    Read(text, flags);
  } catch (const boost::archive::archive_exception& e) {
    return e.what();
  }
  return std::string();
}

// Expected what() texts. Against a std::string result EXPECT_EQ compares characters, not pointers.
const char* const kParsingError = "unrecognized XML syntax";
const char* const kInputStreamError = "input stream error";
const char* const kInvalidSignature = "invalid signature";

// Unexpected elements where the skipping applies: each document reads with
// the flag and fails without it.
TEST(XmlIArchiveSkipping, UnexpectedElementsAfterTheExpectedOnesAreSkipped) {
  struct Row {
    const char* name;
    void (*edit)(Body&);
  };
  // Skipping happens where an end tag is due: after the last field, after a value, or after as
  // many items as the count promised. So the extra items `c` and `d` are dropped and the list
  // stays {a, b}.
  const Row rows[] = {
      {"element after the last field of a record",
       [](Body& b) { b.leafFields += "<extra>1</extra>"; }},
      {"several elements", [](Body& b) { b.leafFields += "<e1>1</e1>\n<e2>x y</e2>"; }},
      {"nested elements",
       [](Body& b) {
         b.leafFields += "<extra a=\"1\"><in><deeper>1</deeper></in><in>2</in></extra>";
       }},
      {"a self-closing element", [](Body& b) { b.leafFields += "<flag/>"; }},
      {"a self-closing element with attributes and blanks",
       [](Body& b) { b.leafFields += "\n\t\t<flag a=\"1\" />"; }},
      {"self-closing elements inside a skipped one",
       [](Body& b) { b.leafFields += "<extra><flag/><inner><flag/></inner><flag/></extra>"; }},
      {"self-closing then ordinary",
       [](Body& b) { b.leafFields += "<flag/><extra>1</extra><flag/>"; }},
      {"element after the value inside a field",
       [](Body& b) { b.name = "<name>n<unit>m</unit></name>"; }},
      {"self-closing element after a number",
       [](Body& b) { b.leafFields = "<text>t</text><number>5<x/></number>"; }},
      {"element with text after the last field of the root",
       [](Body& b) { b.afterNames = "<later>text</later>"; }},
      {"extra items beyond count", [](Body& b) { b.items += "<item>c</item><item>d</item>"; }},
      {"a misspelled element name is only an unexpected element",
       [](Body& b) { b.leafFields += "<Text>t</Text>"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body;
    row.edit(body);
    const std::string text = body.Text();
    Node node;
    ASSERT_NO_THROW(node = Read(text)) << text;
    // The values are checked too, since an element skipped at the wrong place could shift the
    // fields without an error.
    EXPECT_EQ("t", node.leaf.text);
    EXPECT_EQ(5, node.leaf.number);
    EXPECT_EQ((std::list<std::string>{"a", "b"}), node.items);
    EXPECT_EQ((std::set<std::string>{"x"}), node.names);
    EXPECT_EQ("n", node.name);

    EXPECT_NE("", ReadFailure(text, 0)) << "without the flag the document must fail";
  }
}

TEST(XmlIArchiveSkipping, UnexpectedElementsElsewhereFail) {
  struct Row {
    const char* name;
    void (*edit)(Body&);
    std::string message;
  };
  // Skipping does not look ahead for a field. `<extra>1</extra>` before `text` is taken as the
  // text value, and the mismatch shows at its end tag. With a count of 3 and two items, the third
  // read meets `</items>`. The two `<open>` tags face two remaining end tags, so none is left to
  // close the root.
  const Row rows[] = {
      {"element before an expected field is read as that field",
       [](Body& b) { b.leafFields = "<extra>1</extra><text>t</text><number>5</number>"; },
       "XML start/end tag mismatch - text"},
      {"fewer items than count",
       [](Body& b) {
         b.items = "<count>3</count><item_version>0</item_version><item>a</item><item>b</item>";
       },
       kInputStreamError},
      {"unclosed unexpected element runs to the end",
       [](Body& b) {
         b.leafFields += "<extra>";
         b.rootEnd = "";
         b.wrapperEnd = "";
       },
       kInputStreamError},
      {"unexpected element that swallows the closing tags",
       [](Body& b) { b.afterNames = "<open><open>"; }, kInputStreamError},
      {"stray text before an end tag", [](Body& b) { b.leafFields += "stray"; }, kInputStreamError},
      {"misspelled end tag", [](Body& b) { b.name = "<name>n</Name>"; },
       "XML start/end tag mismatch - name"},
      {"end tag of the wrong element after skipping",
       [](Body& b) { b.leafFields += "<extra>1</extra></wrong>"; },
       "XML start/end tag mismatch - leaf"},
      {"malformed end tag", [](Body& b) { b.name = "<name>n</ name>"; }, kInputStreamError},
      {"number that is not one",
       [](Body& b) { b.leafFields = "<text>t</text><number>five</number>"; }, kInputStreamError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body;
    row.edit(body);
    const std::string text = body.Text();
    EXPECT_EQ(row.message, ReadFailure(text)) << text;
  }
}

// After a failure the archive still tells the element it was reading, and
// the stream where it stopped.
TEST(XmlIArchive, AFailureLeavesTheElementAndThePlace) {
  struct Row {
    const char* name;
    void (*edit)(Body&);
    std::string element;
    std::size_t line;
    std::size_t column;
  };
  const Row rows[] = {
      // "\t<name>n</Name>": reading stops after the wrong end tag.
      {"misspelled end tag", [](Body& b) { b.name = "<name>n</Name>"; }, "name", 5, 16},
      // "\t<leaf class_id=...>" is 51 characters, "<text>t</text><number>" 22 more.
      {"number that is not one",
       [](Body& b) { b.leafFields = "<text>t</text><number>five</number>"; }, "number", 6, 74},
      {"element before an expected field",
       [](Body& b) { b.leafFields = "<extra>1</extra><text>t</text><number>5</number>"; }, "text",
       6, 68},
      {"unclosed unexpected element: the end of the input",
       [](Body& b) {
         b.leafFields += "<extra>";
         b.rootEnd = "";
         b.wrapperEnd = "";
       },
       "leaf", 9, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body;
    row.edit(body);
    const std::string text = body.Text();
    std::istringstream stream(text);
    // The archive is built here, not in Read, because it has to outlive the exception to be asked
    // for its element.
    XmlIArchive archive(stream, boost::archive::no_tracking);
    Node node;
    EXPECT_THROW(archive >> make_nvp("ob", node), boost::archive::archive_exception);
    EXPECT_EQ(archive.ElementBeingRead(), row.element);
    const TextPosition where = WhereReadingStopped(stream, text);
    EXPECT_EQ(where.line, row.line) << text;
    EXPECT_EQ(where.column, row.column) << text;
  }
  // Before the root and after it, none.
  Body body;
  std::istringstream stream(body.Text());
  XmlIArchive archive(stream, boost::archive::no_tracking);
  EXPECT_EQ(archive.ElementBeingRead(), "");
  Node node;
  archive >> make_nvp("ob", node);
  EXPECT_EQ(archive.ElementBeingRead(), "");
}

TEST(PositionInText, CountsLinesAndCharacters) {
  const struct {
    const char* name;
    std::string text;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  } rows[] = {
      {"the start", "", 0, 1, 1},
      {"within the first line", "abc", 2, 1, 3},
      {"after a line end", "ab\ncd", 4, 2, 2},
      {"at a line end", "ab\ncd", 2, 1, 3},
      {"a CR LF is one line end", "ab\r\ncd", 5, 2, 2},
      {"the CR of a CR LF", "ab\r\ncd", 2, 1, 3},
      {"a character of two bytes", "\xC3\xA4x", 2, 1, 2},
      {"a character of four bytes", "\xF0\x9F\x98\x80x\n", 4, 1, 2},
      {"past the end", "a\nb", 99, 2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TextPosition where = PositionInText(row.text, row.offset);
    EXPECT_EQ(where.line, row.line);
    EXPECT_EQ(where.column, row.column);
  }
}

TEST(XmlIArchiveSkipping, EndOfInputWhileSkippingIsAnInputStreamError) {
  Body body;
  body.leafFields += "<extra><inner>";
  std::string text = body.Text();
  // erase with a position alone drops the rest, so the input ends with `extra` and `inner` still
  // open.
  text.erase(text.find("</leaf>"));
  EXPECT_EQ(kInputStreamError, ReadFailure(text));
}

// A field's end tag is compared with the expected name but its start tag is not, and for the root
// neither is. Read asks for "ob" while the document says "finalize_data", the name Write gives the
// root.
TEST(XmlIArchive, ReadsNamesWithoutComparingStartTagsOrTheRoot) {
  Body body;
  body.name = "<nmae>n</name>";
  std::string text = body.Text();
  const std::string root = "<ob class_id";
  text.replace(text.find(root), 3, "<finalize_data");
  text.replace(text.find("</ob>"), 5, "</finalize_data>");
  Node node;
  ASSERT_NO_THROW(node = Read(text));
  EXPECT_EQ("n", node.name);
}

TEST(XmlIArchive, TextIsEveryCharacterUpToTheNextTagWithEntitiesDecoded) {
  struct Row {
    const char* element;
    const char* expected;
  };
  // Blanks and line breaks belong to the value, and a bare `>` is plain text. Bytes beyond ASCII
  // come out as they went in.
  const Row rows[] = {
      {"<name>  leading and trailing  </name>", "  leading and trailing  "},
      {"<name>a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;</name>", "a&b <c> \"d\" 'e'"},
      {"<name>\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC</name>",
       "\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC"},
      {"<name>a > b</name>", "a > b"},
      {"<name></name>", ""},
      {"<name>\n\tline\n</name>", "\n\tline\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.element);
    Body body;
    body.name = row.element;
    Node node;
    ASSERT_NO_THROW(node = Read(body.Text()));
    EXPECT_EQ(row.expected, node.name);
  }
}

TEST(XmlIArchive, NumbersMayBeSurroundedByBlanks) {
  Body body;
  body.leafFields = "<text>t</text><number>\n\t 5 \r\n</number>";
  body.items = "<count> 2</count><item_version>0 </item_version><item>a</item><item>b</item>";
  body.names = "<count>\t1\t</count><item_version> 0 </item_version><item>x</item>";
  // The strict reader accepts blanks round numbers as well, so this does not hang on skipping.
  for (unsigned int flags : {0u, unsigned(boost::archive::no_tracking)}) {
    SCOPED_TRACE(flags);
    Node node;
    ASSERT_NO_THROW(node = Read(body.Text(), flags));
    EXPECT_EQ(5, node.leaf.number);
    EXPECT_EQ((std::list<std::string>{"a", "b"}), node.items);
    EXPECT_EQ((std::set<std::string>{"x"}), node.names);
  }
  // Blanks may follow the number, but more text before the end tag is an error.
  body.leafFields = "<text>t</text><number>5 6</number>";
  EXPECT_EQ(kInputStreamError, ReadFailure(body.Text()));
}

TEST(XmlIArchive, TheWrapperEndTagMayBeMissingOrDamaged) {
  // The values are complete once the root's end tag has been read, so a cut or foreign ending
  // after it does not make the read fail.
  const char* const endings[] = {
      "", "\n", "\n</boost_serialization", "\n<boost_serialization>", "\n</other>\n", "garbage"};
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    Body body;
    body.wrapperEnd = ending;
    Node node;
    ASSERT_NO_THROW(node = Read(body.Text()));
    EXPECT_EQ("n", node.name);
    EXPECT_EQ((std::set<std::string>{"x"}), node.names);
  }
}

TEST(XmlIArchive, TheFramingIsChecked) {
  struct Row {
    const char* name;
    std::string text;
    const char* message;
  };
  // The framing's length is the offset at which `<ob` begins, so rows can put their own header
  // before the same body.
  const std::string body = Body().Text().substr(std::string(kFraming).size());
  const Row rows[] = {
      {"empty input", "", kParsingError},
      {"only blanks", "  \n", kParsingError},
      {"no XML declaration",
       "<!DOCTYPE boost_serialization>\n<boost_serialization signature=\"serialization::archive\" "
       "version=\"9\">\n" +
           body,
       kParsingError},
      {"no document type",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<boost_serialization "
       "signature=\"serialization::archive\" version=\"9\">\n" +
           body,
       kParsingError},
      {"no wrapper",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE "
       "boost_serialization>\n" +
           body,
       kParsingError},
      {"wrong signature",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE "
       "boost_serialization>\n<boost_serialization signature=\"serialization::other\" "
       "version=\"9\">\n" +
           body,
       kInvalidSignature},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.message, ReadFailure(row.text));
  }
}

TEST(XmlIArchive, TheWrapperVersionDecidesWhetherItemVersionsAreRead) {
  Body body;
  // With wrapper version 3 the items follow the count directly. Were the version still 9, the
  // first `<item>` would be read as `item_version`, since start tags are not compared.
  body.items = "<count>2</count><item>a</item><item>b</item>";
  body.names = "<count>1</count><item>x</item>";
  std::string text = body.Text();
  text.replace(text.find("version=\"9\""), 11, "version=\"3\"");
  Node node;
  ASSERT_NO_THROW(node = Read(text));
  EXPECT_EQ((std::list<std::string>{"a", "b"}), node.items);
}

TEST(XmlIArchive, ATrackedRecordFails) {
  Body body;
  std::string text = body.Text();
  // The whole start of the leaf tag is searched for, because `tracking_level="0"` alone would
  // match the root first.
  const std::string leaf = "<leaf class_id=\"1\" tracking_level=\"0\"";
  text.replace(text.find(leaf), leaf.size(), "<leaf class_id=\"1\" tracking_level=\"1\"");
  EXPECT_EQ(kParsingError, ReadFailure(text));
}

TEST(XmlIArchive, ACountLargerThanTheInputCouldHoldFailsBeforeAllocating) {
  // The first two are the largest 64-bit and 32-bit unsigned values, and -1 would wrap to a huge
  // count if parsed as unsigned. A failed allocation is not an archive_exception: it would escape
  // ReadFailure and fail the test instead of giving this message.
  const char* const counts[] = {"18446744073709551615", "4294967295", "100000000000", "-1"};
  for (const char* count : counts) {
    SCOPED_TRACE(count);
    Body body;
    body.items =
        std::string("<count>") + count + "</count><item_version>0</item_version><item>a</item>";
    EXPECT_EQ(kInputStreamError, ReadFailure(body.Text()));
  }
}

TEST(XmlIArchive, RepeatedSetItemsReadAsOne) {
  Body body;
  // The count is the number of items in the text, repeats included: 3 are read and 2 remain.
  body.names =
      "<count>3</count><item_version>0</item_version><item>x</item><item>y</item><item>x</item>";
  Node node;
  ASSERT_NO_THROW(node = Read(body.Text()));
  EXPECT_EQ((std::set<std::string>{"x", "y"}), node.names);
}

// Values that put the writer to the test: the five characters XML escapes, outer blanks, a
// negative number and an empty item. The set holds its names sorted, as A, a, b, whatever the
// order here.
Node SampleNode() {
  Node node;
  node.name = "a<b & 'c' \"d\" >";
  node.leaf.text = "  blanks  ";
  node.leaf.number = -17;
  node.items = {"one", "two words", ""};
  node.names = {"b", "A", "a"};
  return node;
}

template <class Archive>
std::string Write(const Node& node, unsigned int flags = 0) {
  std::ostringstream stream;
  {
    // The archive's destructor writes the closing wrapper tag, so the archive must be gone before
    // the text is taken; hence the inner scope.
    Archive archive(stream, flags);
    archive << make_nvp("finalize_data", node);
  }
  return stream.str();
}

TEST(XmlOArchive, WritesBoostsDocumentWithLibraryVersionNine) {
  const Node node = SampleNode();
  std::string stock = Write<boost::archive::xml_oarchive>(node);
  const std::string ours = Write<XmlOArchive>(node);

  // The linked Boost's own version number is replaced by 9, so the remaining text can be compared
  // byte for byte whatever number that Boost writes.
  const std::string stockVersion =
      "version=\"" +
      std::to_string(static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION())) + "\">";
  const std::size_t wrapper = stock.find("<boost_serialization ");
  ASSERT_NE(std::string::npos, wrapper);
  const std::size_t version = stock.find(stockVersion, wrapper);
  ASSERT_NE(std::string::npos, version);
  stock.replace(version, stockVersion.size(), "version=\"9\">");
  EXPECT_EQ(stock, ours);
  EXPECT_EQ(0u, ours.find(kFraming));
  const std::string ending = "</finalize_data>\n</boost_serialization>\n\n";
  // The last occurrence must sit exactly at the end of the text. The empty line after the wrapper
  // is part of Boost's output too, as the comparison above shows.
  EXPECT_EQ(ours.size() - ending.size(), ours.rfind(ending));
}

TEST(XmlOArchive, ItsDocumentsReadBackThroughBothReaders) {
  const Node node = SampleNode();
  const std::string text = Write<XmlOArchive>(node);
  // Flags 0 matters here: it shows that the writer puts nothing in the document that would have to
  // be skipped.
  for (unsigned int flags : {0u, unsigned(boost::archive::no_tracking)}) {
    SCOPED_TRACE(flags);
    const Node back = Read(text, flags);
    EXPECT_EQ(node.name, back.name);
    EXPECT_EQ(node.leaf.text, back.leaf.text);
    EXPECT_EQ(node.leaf.number, back.leaf.number);
    EXPECT_EQ(node.items, back.items);
    EXPECT_EQ(node.names, back.names);
  }
  std::istringstream stream(text);
  boost::archive::xml_iarchive stock(stream);
  Node back;
  stock >> make_nvp("finalize_data", back);
  EXPECT_EQ(node.items, back.items);
}

TEST(XmlOArchive, CarriageReturnsInValuesSurviveALineEndNormalisingReader) {
  // Readers of files turn every line end into LF before parsing: a CR that a
  // value holds is written as a reference, so it comes back as it was.
  Node node = SampleNode();
  // One CR LF and one lone CR: normalising would turn both into LF if they stood in the text as
  // they are.
  node.leaf.text = "a\r\nb\rc";
  node.items = {"\r", "x\r\n"};
  const std::string text = Write<XmlOArchive>(node);
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  const Node back = Read(FileStreams::NormaliseLineEnds(text), 0);
  EXPECT_EQ(node.leaf.text, back.leaf.text);
  EXPECT_EQ(node.items, back.items);
}

TEST(XmlOArchive, NoHeaderWritesTheRootAlone) {
  Node node;
  // no_header leaves out the end of the wrapper as well as its start, hence the search for its
  // name anywhere in the text.
  const std::string text = Write<XmlOArchive>(node, boost::archive::no_header);
  EXPECT_EQ(0u, text.find("<finalize_data class_id=\"0\""));
  EXPECT_EQ(std::string::npos, text.find("boost_serialization"));
}

TEST(XmlOArchive, AFailedStreamThrowsOutputStreamErrorAndClosingDoesNotEndTheProcess) {
  const Node node = SampleNode();
  std::ostringstream stream;
  // The stream is bad before the archive exists, so the throw may come from the constructor or
  // from the body; both are inside the try.
  stream.setstate(std::ios_base::badbit);
  // Without this flag a run that throws nothing would pass, since the check in the handler would
  // not be reached.
  bool thrown = false;
  try {
    XmlOArchive archive(stream, 0);
    archive << make_nvp("finalize_data", node);
  } catch (const boost::archive::archive_exception& e) {
    thrown = true;
    EXPECT_EQ(boost::archive::archive_exception::output_stream_error, e.code);
  }
  EXPECT_TRUE(thrown);

  // A stream that fails only after the body: closing cannot report it, and
  // must not throw from the destructor either.
  std::ostringstream late;
  {
    XmlOArchive archive(late, 0);
    archive << make_nvp("finalize_data", node);
    // The body is out and the end tag is left for the destructor, which runs at the closing brace.
    // An exception leaving it would call std::terminate, as destructors are noexcept by default.
    late.setstate(std::ios_base::badbit);
  }
  EXPECT_TRUE(late.fail());
}

TEST(XmlOArchive, RejectsInvalidElementNames) {
  std::ostringstream stream;
  XmlOArchive archive(stream, 0);
  Node node;
  try {
    // The name is refused for its blanks, which XML does not allow in an element name.
    archive << make_nvp("not a name", node);
    FAIL() << "no exception";
  } catch (const boost::archive::xml_archive_exception& e) {
    EXPECT_STREQ("Invalid XML tag name", e.what());
  }
}

}  // namespace
