#include "MainLogic/Misc/XmlArchive.h"

#include <algorithm>
#include <cstring>
#include <ios>
#include <sstream>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_archive_exception.hpp>
#include <boost/core/uncaught_exceptions.hpp>
#include <boost/serialization/throw_exception.hpp>

// The templates of Boost's XML archives, instantiated here, once, for our two
// archive classes (Boost's derived-archive pattern; the library itself only
// holds the instantiations for its own archives).
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_xml_iarchive.ipp>
#include <boost/archive/impl/basic_xml_oarchive.ipp>
#include <boost/archive/impl/xml_iarchive_impl.ipp>
#include <boost/archive/impl/xml_oarchive_impl.ipp>

namespace boost::archive {
template class detail::archive_serializer_map<XmlIArchive>;
template class basic_xml_iarchive<XmlIArchive>;
template class xml_iarchive_impl<XmlIArchive>;
template class detail::archive_serializer_map<XmlOArchive>;
template class basic_xml_oarchive<XmlOArchive>;
template class xml_oarchive_impl<XmlOArchive>;
}  // namespace boost::archive

namespace {

using boost::archive::archive_exception;
using boost::archive::xml_archive_exception;

// The shortest element a collection item can be: "<a>" and "</a>".
constexpr std::size_t kShortestItem = 7;

[[noreturn]] void ThrowInputStreamError() {
  boost::serialization::throw_exception(archive_exception(archive_exception::input_stream_error));
}

bool IsInputStreamError(const archive_exception& e) {
  // xml_archive_exception derives from archive_exception with its own codes.
  return dynamic_cast<const xml_archive_exception*>(&e) == nullptr &&
         e.code == archive_exception::input_stream_error;
}

// Boost's tag reader appends strerror(errno) to its input stream error,
// whatever errno happens to hold; the text is made plain and repeatable.
template <class Read>
auto WithPlainStreamError(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const archive_exception& e) {
    if (IsInputStreamError(e)) ThrowInputStreamError();
    throw;
  }
}

// Blanks as the XML grammar knows them.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads up to and including the next '>'.
std::string ReadThroughTagEnd(std::istream& is) {
  std::string text;
  char c = 0;
  while (is.get(c)) {
    text += c;
    if (c == '>') return text;
  }
  ThrowInputStreamError();
}

// Discards the text up to the next '<', which stays in the stream.
void DiscardText(std::istream& is) {
  for (;;) {
    const std::istream::int_type next = is.peek();
    if (next == std::istream::traits_type::eof()) ThrowInputStreamError();
    if (std::istream::traits_type::to_char_type(next) == '<') return;
    is.ignore();
  }
}

enum class TagKind { End, SelfClosing, Start };

// `tag` runs from '<' to '>'.
TagKind Classify(const std::string& tag) {
  if (tag.size() >= 2 && tag[1] == '/') return TagKind::End;
  if (tag.size() >= 3 && tag[tag.size() - 2] == '/') return TagKind::SelfClosing;
  return TagKind::Start;
}

// The number of characters between the stream's position and its end, or
// nothing when the stream cannot tell (it cannot seek).
bool RemainingCharacters(std::istream& is, std::size_t& remaining) {
  const std::istream::pos_type here = is.tellg();
  if (here == std::istream::pos_type(-1)) return false;
  is.seekg(0, std::ios_base::end);
  const std::istream::pos_type end = is.tellg();
  is.seekg(here);
  if (end == std::istream::pos_type(-1) || !is.good() || end < here) {
    is.clear(is.rdstate() & ~std::ios_base::failbit);
    return false;
  }
  remaining = static_cast<std::size_t>(end - here);
  return true;
}

}  // namespace

XmlIArchive::XmlIArchive(std::istream& stream, unsigned int flags)
    // The base is always opened without a header: its destructor would read
    // the wrapper end tag and throw from a destructor when it is missing.
    : boost::archive::xml_iarchive_impl<XmlIArchive>(stream, flags | boost::archive::no_header),
      flags_(flags) {
  if ((flags_ & boost::archive::no_header) == 0) {
    // An input that ends inside the framing has no XML declaration,
    // document type or wrapper to speak of.
    try {
      init();
    } catch (const archive_exception& e) {
      if (!IsInputStreamError(e)) throw;
      boost::serialization::throw_exception(
          xml_archive_exception(xml_archive_exception::xml_archive_parsing_error));
    }
  }
}

XmlIArchive::~XmlIArchive() {
  if (boost::core::uncaught_exceptions() > 0 || (flags_ & boost::archive::no_header) != 0) return;
  // The wrapper end tag carries nothing; a missing or damaged one is fine.
  try {
    gimpl->windup(get_is());
  } catch (...) {
  }
}

const std::string& XmlIArchive::ElementBeingRead() const {
  static const std::string none;
  return open_.empty() ? none : open_.back();
}

void XmlIArchive::load(boost::archive::version_type& version) {
  SkipBlanks();
  boost::archive::xml_iarchive_impl<XmlIArchive>::load(version);
}

void XmlIArchive::load(boost::serialization::item_version_type& version) {
  SkipBlanks();
  boost::archive::xml_iarchive_impl<XmlIArchive>::load(version);
}

void XmlIArchive::load(boost::serialization::collection_size_type& count) {
  SkipBlanks();
  boost::archive::xml_iarchive_impl<XmlIArchive>::load(count);
  // Boost's list loading allocates all items before it reads the first, so
  // a forged count would exhaust memory instead of failing on a short input.
  std::size_t remaining = 0;
  if (RemainingCharacters(get_is(), remaining) &&
      static_cast<std::size_t>(count) > remaining / kShortestItem) {
    ThrowInputStreamError();
  }
}

void XmlIArchive::load(std::string& text) {
  WithPlainStreamError([&] { boost::archive::xml_iarchive_impl<XmlIArchive>::load(text); });
}

void XmlIArchive::load_override(boost::archive::tracking_type& tracking) {
  boost::archive::xml_iarchive_impl<XmlIArchive>::load_override(tracking);
  // A tracked record would make Boost read an object id that no attribute
  // of such a document sets, and could make it skip the record's fields.
  if (tracking) {
    boost::serialization::throw_exception(
        xml_archive_exception(xml_archive_exception::xml_archive_parsing_error));
  }
}

void XmlIArchive::load_start(const char* name) {
  if (name == nullptr) return;
  open_.emplace_back(name);
  if (!WithPlainStreamError([this] { return gimpl->parse_start_tag(get_is()); })) {
    ThrowInputStreamError();
  }
  ++depth_;
}

void XmlIArchive::load_end(const char* name) {
  if (name == nullptr) return;
  if ((flags_ & boost::archive::no_tracking) != 0) {
    ReadEndTagSkipping();
  } else if (!WithPlainStreamError([this] { return gimpl->parse_end_tag(get_is()); })) {
    ThrowInputStreamError();
  }
  // The root's end tag is not compared: a document saved under any root
  // name reads back.
  const bool root = --depth_ == 0;
  if (!root && (get_flags() & boost::archive::no_xml_tag_checking) == 0 &&
      gimpl->rv.object_name != name) {
    boost::serialization::throw_exception(
        xml_archive_exception(xml_archive_exception::xml_archive_tag_mismatch, name));
  }
  if (!open_.empty()) open_.pop_back();
}

void XmlIArchive::ReadEndTagSkipping() {
  std::istream& is = get_is();
  std::string tag = ReadThroughTagEnd(is);
  // Blanks may precede the tag, text may not (as in Boost's end tag).
  const std::size_t start =
      static_cast<std::size_t>(std::find_if_not(tag.begin(), tag.end(), IsXmlSpace) - tag.begin());
  if (tag[start] != '<') ThrowInputStreamError();
  tag.erase(0, start);

  TagKind kind = Classify(tag);
  if (kind == TagKind::End) {
    ParseEndTag(tag);
    return;
  }
  // One end tag for the element just opened (none when it closed itself),
  // one for the element whose end was expected.
  std::size_t owed = kind == TagKind::SelfClosing ? 1 : 2;
  for (;;) {
    DiscardText(is);
    tag = ReadThroughTagEnd(is);
    kind = Classify(tag);
    if (kind == TagKind::Start) {
      ++owed;
    } else if (kind == TagKind::End && --owed == 0) {
      ParseEndTag(tag);
      return;
    }
  }
}

void XmlIArchive::SkipBlanks() {
  // The tag reader has switched the stream to noskipws for good.
  std::istream& is = get_is();
  for (;;) {
    const std::istream::int_type next = is.peek();
    if (next == std::istream::traits_type::eof() ||
        !IsXmlSpace(std::istream::traits_type::to_char_type(next))) {
      return;
    }
    is.ignore();
  }
}

void XmlIArchive::ParseEndTag(const std::string& tag) {
  std::istringstream text(tag);
  if (!gimpl->parse_end_tag(text)) ThrowInputStreamError();
}

TextPosition PositionInText(const std::string& text, std::size_t offset) {
  TextPosition position;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++position.line;
      position.column = 1;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Part of the line end that follows.
    } else if ((c & 0xC0) != 0x80) {
      // Each character once, at its first byte.
      ++position.column;
    }
  }
  return position;
}

TextPosition WhereReadingStopped(std::istream& stream, const std::string& text) {
  stream.clear();
  const std::istream::pos_type at = stream.tellg();
  if (at == std::istream::pos_type(-1)) return PositionInText(text, text.size());
  return PositionInText(text, static_cast<std::size_t>(static_cast<std::streamoff>(at)));
}

XmlOArchive::XmlOArchive(std::ostream& stream, unsigned int flags)
    // The framing is ours: Boost's would carry Boost's own library version.
    : boost::archive::xml_oarchive_impl<XmlOArchive>(stream, flags | boost::archive::no_header),
      flags_(flags) {
  if ((flags_ & boost::archive::no_header) != 0) return;
  put("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n");
  put("<!DOCTYPE boost_serialization>\n");
  put("<boost_serialization signature=\"serialization::archive\" version=\"9\">\n");
}

XmlOArchive::~XmlOArchive() {
  if (boost::core::uncaught_exceptions() > 0 || (flags_ & boost::archive::no_header) != 0) return;
  // Written before the bases are destroyed, so that the line end Boost's
  // primitive layer adds on destruction follows it, as in Boost's own
  // documents. Boost's writer throws here on a failed stream, which would
  // end the process; the caller learns of the failure from the stream.
  try {
    windup();
  } catch (...) {
  }
}

void XmlOArchive::save(const std::string& text) { SaveEscaped(text.data(), text.size()); }

void XmlOArchive::save(const char* text) { SaveEscaped(text, std::strlen(text)); }

void XmlOArchive::SaveEscaped(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      case '\r':
        // A reader turns a raw CR into a line end (LF); the reference keeps
        // the value's own CR through a round trip.
        entity = "&#13;";
        break;
      default:
        os.put(text[i]);
        continue;
    }
    os.write(entity, static_cast<std::streamsize>(std::strlen(entity)));
  }
}
