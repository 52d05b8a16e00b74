#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "MainLogic/Misc/ArgsLocale.h"
#include "MainLogic/Misc/Conversions.h"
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
  char* argv[] = {program, other, nullptr};
  const ArgsLocale args(argv);
  EXPECT_EQ(std::string(args[0]), Platform::ProgramPath(program));
  EXPECT_FALSE(std::string(args[0]).empty());
  EXPECT_NE(args[0], program);  // a copy, not the argument itself
}
