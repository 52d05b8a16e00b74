/*
 * Checks the conversions between UTF-8, wide strings and QString, the UTF-8 validator and the
 * copied program arguments, with literal inputs and no state shared between tests.
 */
#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "MainLogic/Base/ArgsLocale.h"
#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Platform/CommandLine.h"

TEST(Conversions, Utf8AndWideRoundTrip) {
  const char* text = "C:/Игры/ゲーム/a b";
  const std::wstring wide = Utf8ToWide(text);
  EXPECT_EQ(wide, L"C:/Игры/ゲーム/a b");
  EXPECT_EQ(WideToUtf8(wide.c_str()), text);
  EXPECT_EQ(Utf8ToWide(""), L"");
}

TEST(Conversions, InvalidUtf8Throws) {
  EXPECT_THROW(Utf8ToWide("bad \xff\xfe byte"), boost::system::system_error);
}

TEST(Conversions, QStringKeepsOrCutsAtEmbeddedNul) {
  // The explicit length 5 keeps the NUL and "cd"; built from the bare literal, the string would
  // end after "ab".
  const std::string withNul("ab\0cd", 5);
  EXPECT_EQ(ToQString(withNul).size(), 5);
  EXPECT_EQ(FromQString(QString::fromUtf8("ab\0cd", 5)), "ab");
  EXPECT_EQ(FromQString(QString::fromUtf8("Привет")), "Привет");
}

// The path the system names the program by: argv[0] on POSIX, this test's
// own executable on Windows (whose narrow argv[0] is in the ANSI code page).
TEST(ArgsLocale, HoldsUtf8CopyOfProgramPath) {
  char program[] = "/opt/app/watchdog";
  char other[] = "-x";
  // The constructor gets no count, so the closing null pointer is the only end mark it could go
  // by.
  char* argv[] = {program, other, nullptr};
  const ArgsLocale args(argv);
  EXPECT_EQ(std::string(args[0]), Platform::ProgramPath(program));
  EXPECT_FALSE(std::string(args[0]).empty());
  // This compares addresses, since on POSIX both texts are equal.
  EXPECT_NE(args[0], program);  // a copy, not the argument itself
}

TEST(Conversions, Utf8IsValidatedStrictly) {
  // The valid and invalid rows meet at the limit: F4 8F BF BF is U+10FFFF, while F4 90 80 80 would
  // be U+110000. Literals are split before "e" because a hex escape would otherwise take that
  // letter as another digit.
  const struct {
    const char* name;
    // A std::string, so that the embedded NUL row keeps its three bytes.
    std::string text;
    bool valid;
  } rows[] = {
      {"empty", "", true},
      {"ASCII", "update_tmp", true},
      {"two, three and four bytes",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE6\x97\xA5 \xF0\x9F\x8E\xAE",
       true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"embedded NUL", std::string("a\0b", 3), true},
      {"stray continuation byte", "a\x80", false},
      {"lone lead byte at the end", "a\xC3", false},
      {"lead byte without continuation", "\xC3(", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"invalid byte", "\xFF", false},
      {"Latin-1",
       "Gr\xFC\xDF"
       "e",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsValidUtf8(row.text), row.valid);
  }
}
