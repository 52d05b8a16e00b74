#include "MainLogic/Misc/Conversions.h"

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
