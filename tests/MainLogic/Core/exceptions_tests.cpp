/*
 * Pins down what the program's exceptions tell a reader of a log and which handlers catch them.
 * Small throwers run inside DiagnosticOf, which turns whatever escapes into Boost's diagnostic
 * text, and the tests search that text for location, type, message and nested cause. The last test
 * checks the catch families instead of the text.
 */
#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace {

// Catches everything, even types not derived from std::exception. The text has to be built inside
// the handler, where the exception is still current; an empty result means that nothing was
// thrown.
std::string DiagnosticOf(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return boost::current_exception_diagnostic_information();
  }
  return "";
}

void ThrowFileWait() {
  BOOST_THROW_EXCEPTION(
      Process::FileWaitAccess(MakeFormat("File %s doesn't exist") % fs::path("/x/a b")));
}

}  // namespace

TEST(Exceptions, WhatIsTheFormattedMessage) {
  try {
    ThrowFileWait();
    FAIL();
  } catch (const ExceptionBase& e) {
    // The quotes come from the path, which Boost writes quoted into a stream; the format string
    // has none.
    EXPECT_STREQ(e.what(), "File \"/x/a b\" doesn't exist");
  }
  EXPECT_STREQ(PatchSystem::PatchSystemError("Calculating CRC error").what(),
               "Calculating CRC error");
}

TEST(Exceptions, DiagnosticTextShowsLocationTypeAndMessage) {
  const std::string text = DiagnosticOf(ThrowFileWait);
  EXPECT_NE(text.find("exceptions_tests.cpp("), std::string::npos) << text;
  // "{anonymous}" is GCC's spelling of an unnamed namespace, so this check depends on the compiler
  // as well as on the function's name.
  EXPECT_NE(text.find("): Throw in function void {anonymous}::ThrowFileWait()\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Dynamic exception type: boost::wrapexcept<Process::FileWaitAccess>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("std::exception::what: File \"/x/a b\" doesn't exist\n"), std::string::npos)
      << text;
}

TEST(Exceptions, NestedCauseKeepsTheLibraryMessage) {
  // The file-system library throws with a plain `throw`; the nested cause
  // must still show the path and the reason, not just a function name.
  // The library's own text of the failure, in the system's words.
  std::string libraryText;
  // Provokes the same failure once beforehand to learn the system's wording, which varies by
  // platform and so can't be written out here.
  try {
    fs::file_size("/definitely/not/here");
  } catch (const fs::filesystem_error& error) {
    libraryText = error.code().message();
  }
  const std::string text = DiagnosticOf([] {
    try {
      fs::file_size("/definitely/not/here");
    } catch (...) {
      // Has to be thrown inside the handler, since the nested cause is taken from the exception
      // being handled.
      THROW_WITH_NESTED(PatchSystem::IoError(MakeFormat("Can't delete %s") % fs::path("/d")));
    }
  });
  EXPECT_NE(text.find("std::exception::what: Can't delete \"/d\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[boost::errinfo_nested_exception_*] = "), std::string::npos) << text;
  EXPECT_NE(text.find("  std::exception::what: boost::filesystem::file_size: " + libraryText),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/definitely/not/here"), std::string::npos) << text;
}

TEST(Exceptions, NestedProgramErrorKeepsItsOwnDiagnostics) {
  const std::string text = DiagnosticOf([] {
    try {
      ThrowFileWait();
    } catch (...) {
      THROW_WITH_NESTED(PatchSystem::FinalizeError("outer"));
    }
  });
  // The two leading spaces matter: nested diagnostics are indented, so this matches the inner
  // exception and not the outer FinalizeError.
  EXPECT_NE(text.find("  Dynamic exception type: boost::wrapexcept<Process::FileWaitAccess>"),
            std::string::npos)
      << text;
}

TEST(Exceptions, ThrownIntIsReportedByItsTypeAlone) {
  // Boost 1.74 names the type of a foreign exception instead of printing
  // "No diagnostic information available.".
  const std::string text = DiagnosticOf([] { throw 7; });
  EXPECT_EQ(text, "Dynamic exception type: int");
}

TEST(Exceptions, HandlersCatchByFamily) {
  // The first matching handler wins, so IoError stands before the general base. False means
  // another program exception or none at all.
  const auto caughtAsIoError = [](const std::function<void()>& thrower) {
    try {
      thrower();
    } catch (const PatchSystem::IoError&) {
      return true;
    } catch (const ExceptionBase&) {
      return false;
    }
    return false;
  };
  EXPECT_TRUE(caughtAsIoError([] { BOOST_THROW_EXCEPTION(PatchSystem::FileReadError("r")); }));
  EXPECT_TRUE(caughtAsIoError([] { BOOST_THROW_EXCEPTION(PatchSystem::FileWriteError("w")); }));
  EXPECT_FALSE(caughtAsIoError([] { BOOST_THROW_EXCEPTION(PatchSystem::FinalizeError("f")); }));
  EXPECT_FALSE(caughtAsIoError([] { BOOST_THROW_EXCEPTION(FileTools::RemoveReadOnlyError("x")); }));
  static_assert(std::is_abstract<ExceptionBase>::value, "only subclasses are thrown");
}
