#include "MainLogic/Misc/Conversions.h"

#include <cstring>
#include <cwchar>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path_traits.hpp>

namespace {

// Independent of the path locale, so these conversions are UTF-8 whatever
// has been imbued.
const boost::filesystem::detail::utf8_codecvt_facet& Utf8Facet() {
  static const boost::filesystem::detail::utf8_codecvt_facet facet(1);
  return facet;
}

}  // namespace

std::wstring Utf8ToWide(const char* text) {
  std::wstring result;
  boost::filesystem::path_traits::convert(text, text + std::strlen(text), result, Utf8Facet());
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
