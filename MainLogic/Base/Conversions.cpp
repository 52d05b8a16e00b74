#include "MainLogic/Base/Conversions.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <locale>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/filesystem/path_traits.hpp>

namespace {

// Independent of the path locale, so these conversions are UTF-8 whatever
// has been imbued.
const boost::filesystem::detail::utf8_codecvt_facet& Utf8Facet() {
  static const boost::filesystem::detail::utf8_codecvt_facet facet(1);
  return facet;
}

}  // namespace

void UseUtf8Paths() {
  boost::filesystem::path::imbue(
      std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
}

std::wstring Utf8ToWide(const char* text) {
  const char* const end = text + std::strlen(text);
  // Plain ASCII, most log lines, means the same code units in either form;
  // the facet is only needed for the rest (and for its errors).
  if (std::all_of(text, end, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::wstring(text, end);
  std::wstring result;
  boost::filesystem::path_traits::convert(text, end, result, Utf8Facet());
  return result;
}

std::string WideToUtf8(const wchar_t* text) {
  std::string result;
  boost::filesystem::path_traits::convert(text, text + std::wcslen(text), result, Utf8Facet());
  return result;
}

QString ToQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQString(const QString& text) { return std::string(text.toUtf8().constData()); }

bool IsValidUtf8(const std::string& text) {
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (i + length > size) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}
