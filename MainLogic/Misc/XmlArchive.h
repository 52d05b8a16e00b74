// The XML archives of every document this program reads or writes: Boost's
// XML archives, with a reader that tolerates unexpected elements and a writer
// whose documents always say archive library version 9.
//
// Include this header (or boost/serialization/library_version_type.hpp)
// before boost/serialization/list.hpp or set.hpp: on Boost 1.74 those two
// headers use that type without including it.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/archive/basic_archive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>

// Boost's XML input archive (boost::archive::xml_iarchive) with one
// addition, switched on by the flag boost::archive::no_tracking (8): where
// the end tag of an element E is expected and the next tag is not an end
// tag, the unexpected elements (with anything nested in them, text included)
// are skipped up to the end tag that closes E, whose name is then compared as
// usual. A self-closing tag (<flag/>) among them opens and closes, so it
// leaves the count of end tags still owed unchanged. Unexpected elements are
// therefore tolerated after the last expected child of a record and after the
// value of a field; an unexpected element in the place of an expected one is
// read as that one and fails the end tag check.
//
// Everything else is Boost's reader: opening reads and checks the XML
// declaration, the document type declaration and the wrapper start tag
// (xml_archive_exception "unrecognized XML syntax", archive_exception
// "invalid signature") unless `no_header` is given; the wrapper's version is
// the library version of the document; the end tag names are compared except
// the root's (xml_archive_exception "XML start/end tag mismatch"); a text
// value is every character up to the next '<', blanks included, with the five
// predefined entities decoded and, as Boost's grammar does, numeric character
// references too (each to one byte, the low byte of its number); anything
// else malformed is archive_exception "input stream error". Unlike Boost's,
// the reader says "unrecognized XML syntax" also when the input ends inside
// the framing (an empty input included), and its "input stream error" never
// carries the stale errno text Boost appends; reaching the end of the input
// anywhere after the framing, while skipping too, is "input stream error".
//
// Two checks are stricter than Boost's, both on documents Boost's writer
// never produces: a record whose `tracking_level` is not 0 fails with
// "unrecognized XML syntax" (no record of this program is tracked), and a
// collection whose `count` exceeds what the rest of a seekable input could
// hold (each item is an element of at least seven characters) fails with
// "input stream error" before anything is allocated for it. And numbers may
// be surrounded by blanks (Boost's reader rejects blanks before a number).
//
// Closing reads the wrapper end tag when the header was read; a missing or
// damaged one is ignored, and the destructor never throws.
//
// After a failure the archive still tells which element it was reading
// (ElementBeingRead), and WhereReadingStopped tells the line and column.
class XmlIArchive : public boost::archive::xml_iarchive_impl<XmlIArchive> {
 public:
  // Opens the archive on `stream`; with the default flags (and every value
  // without `no_header`) this reads and checks the framing at once and may
  // throw the archive's exceptions. The stream must outlive the archive.
  explicit XmlIArchive(std::istream& stream, unsigned int flags = 0);
  ~XmlIArchive() override;

  // The name of the element being read, as the record names it (the reader
  // does not look at start tag names): the innermost one whose start tag
  // has been asked for and whose end tag has not been read whole (a wrong
  // end tag leaves it open). Empty before the root element and after it.
  const std::string& ElementBeingRead() const;

 protected:
  friend class boost::archive::detail::interface_iarchive<XmlIArchive>;
  friend class boost::archive::detail::common_iarchive<XmlIArchive>;
  friend class boost::archive::basic_xml_iarchive<XmlIArchive>;
  friend class boost::archive::load_access;

  using boost::archive::xml_iarchive_impl<XmlIArchive>::load;
  // Reads a number (or any other primitive Boost reads with the stream's
  // operator>>); blanks before it are skipped, as they are after it.
  template <class T>
  void load(T& value) {
    SkipBlanks();
    boost::archive::xml_iarchive_impl<XmlIArchive>::load(value);
  }
  void load(boost::archive::version_type& version);
  void load(boost::serialization::item_version_type& version);
  // Reads a collection's item count and rejects a count the remaining
  // input cannot hold.
  void load(boost::serialization::collection_size_type& count);
  // Reads a text value (every character up to the next '<').
  void load(std::string& text);

  using boost::archive::xml_iarchive_impl<XmlIArchive>::load_override;
  // Takes the tracking level of a record; any level but 0 fails.
  void load_override(boost::archive::tracking_type& tracking);

  // Reads the start tag of the element `name` (the name is not compared).
  void load_start(const char* name);
  // Reads the end tag of the element `name`, skipping unexpected elements
  // first when the skipping is switched on, and compares its name unless
  // it closes the root.
  void load_end(const char* name);

 private:
  // Reads the end tag that closes the current element, skipping unexpected
  // elements before it; leaves its name in the grammar's return values.
  void ReadEndTagSkipping();
  // Consumes XML blanks.
  void SkipBlanks();
  // Parses one complete end tag text with Boost's grammar.
  void ParseEndTag(const std::string& tag);

  unsigned int flags_;
  std::size_t depth_ = 0;
  // The elements open now, outermost first.
  std::vector<std::string> open_;
};

// A place in a text: the line and the column, both counted from 1, the
// column in characters of UTF-8 text. A line ends at LF; a CR before it
// belongs to no column.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The place of the byte at `offset` in `text` (an offset past the end
// stands for the end of the text).
TextPosition PositionInText(const std::string& text, std::size_t offset);

// Where a reader of `text` through `stream` (a stream over `text` alone,
// from its start) stopped: the place of the first byte it had not taken.
// Clears the stream's error state to ask for its position.
TextPosition WhereReadingStopped(std::istream& stream, const std::string& text);

// Boost's XML output archive (boost::archive::xml_oarchive), byte for byte,
// except that the wrapper element always says version="9", the archive
// library version this program's documents carry whatever Boost is
// installed. Opening writes the three framing lines (unless `no_header` is
// given); closing writes the wrapper end tag. A failed stream makes the
// first value written throw archive_exception "output stream error"; the
// destructor never throws, so a caller that must know whether the document
// reached its stream checks the stream after the archive is gone.
class XmlOArchive : public boost::archive::xml_oarchive_impl<XmlOArchive> {
 public:
  // The stream must outlive the archive.
  explicit XmlOArchive(std::ostream& stream, unsigned int flags = 0);
  ~XmlOArchive() override;

 protected:
  friend class boost::archive::detail::interface_oarchive<XmlOArchive>;
  friend class boost::archive::detail::common_oarchive<XmlOArchive>;
  friend class boost::archive::basic_xml_oarchive<XmlOArchive>;
  friend class boost::archive::save_access;

  using boost::archive::xml_oarchive_impl<XmlOArchive>::save;
  // Write text with the five XML characters escaped, exactly as Boost's
  // writer does ("&lt;", "&gt;", "&amp;", "&quot;", "&apos;"), without its
  // escaping iterator, whose every step offsets a null pointer (undefined
  // behaviour that the sanitizers report).
  void save(const std::string& text);
  void save(const char* text);

 private:
  void SaveEscaped(const char* text, std::size_t size);

  unsigned int flags_;
};
