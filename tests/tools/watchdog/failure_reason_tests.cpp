// The reason a run's result gives for a failure: the messages of the error
// and its causes in plain words, without the file-system library's function
// names; and the code and path a launcher may act on.
#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/archive/xml_archive_exception.hpp>
#include <boost/filesystem/exception.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "tools/watchdog/FailureReason.h"

namespace fs = boost::filesystem;

namespace {

// The text has to be made inside the handler, because ReasonOfCurrentException takes no argument
// and reads the exception being handled. If `fail` returns normally, the text below comes back
// instead; no row expects it, so a failure that was not thrown shows up in the comparison.
std::string ReasonOf(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return ReasonOfCurrentException();
  }
  return "(nothing thrown)";
}

TEST(FailureReason, FileSystemErrorsReadAsTheSystemsMessageAndThePathsNotNamedYet) {
  const fs::path from = "staged/a.txt";
  const fs::path to = "install/a.txt";
  // Taken from the same error code the rows throw, so the expected text holds whatever words the
  // platform uses for EIO.
  const std::string ioError =
      boost::system::error_code(EIO, boost::system::generic_category()).message();
  // A path put into a MakeFormat message is expected to read exactly as QuotedPathText writes it,
  // so the expected reasons are built with that function and not with quotes typed by hand.
  const std::string quotedFrom = LogSystem::QuotedPathText(from);
  const std::string quotedTo = LogSystem::QuotedPathText(to);
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::string reason;
  };
  // The description given here is the name of a library function. It must vanish from the reason,
  // leaving the system's message and the two paths.
  const auto renameFails = [&] {
    throw fs::filesystem_error("boost::filesystem::rename", from, to,
                               boost::system::error_code(EIO, boost::system::generic_category()));
  };
  const Row rows[] = {
      {"alone: the message and both paths", renameFails,
       ioError + ": " + quotedFrom + ", " + quotedTo},
      {"below a message that names the paths",
       [&] {
         // The new error is thrown while the rename's is still being handled, which makes the
         // latter its nested cause. As the message above names both paths, the cause adds only the
         // system's message after a colon.
         try {
           renameFails();
         } catch (...) {
           THROW_WITH_NESTED(
               PatchSystem::IoError(LogSystem::MakeFormat("Can't move %s to %s") % from % to));
         }
       },
       "Can't move " + quotedFrom + " to " + quotedTo + ": " + ioError},
      {"a description of our own stays",
       [&] {
         // This description is not a library function's name, so the whole of what() is expected
         // unchanged, path included.
         throw fs::filesystem_error(
             "sync the file system", to,
             boost::system::error_code(EIO, boost::system::generic_category()));
       },
       fs::filesystem_error("sync the file system", to,
                            boost::system::error_code(EIO, boost::system::generic_category()))
           .what()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reason = ReasonOf(row.fail);
    EXPECT_EQ(reason, row.reason);
    // Needed besides the equality: the last row's expected reason comes from what() itself, so a
    // library name in it would appear on both sides and go unnoticed.
    EXPECT_EQ(reason.find("boost::"), std::string::npos) << reason;
  }
}

// Our error for a failed system call: a rename reads as the library's
// error of a rename did; nothing is repeated that the message above says;
// any other reads as its own message.
TEST(FailureReason, OurSystemFailuresReadAsBeforeAndRepeatNothingTheMessageAboveSays) {
  const fs::path from = "staged/a.txt";
  const fs::path to = "install/a.txt";
  const boost::system::error_code eio(EIO, boost::system::generic_category());
  const std::string quotedFrom = LogSystem::QuotedPathText(from);
  const std::string quotedTo = LogSystem::QuotedPathText(to);
  const auto renameFails = [&] { BOOST_THROW_EXCEPTION(SystemFailure("rename", from, to, eio)); };
  // The returned function holds its own copies of the message and of `inner`, since the
  // temporaries passed in are gone by the time the loop runs a row.
  const auto below = [](const boost::format& outer, const std::function<void()>& inner) {
    return [outer, inner] {
      try {
        inner();
      } catch (...) {
        THROW_WITH_NESTED(PatchSystem::IoError(outer));
      }
    };
  };
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::string reason;
  };
  // Two rules of joining show in these rows. A cause follows the message above after a colon, but
  // after a space where that message ends with a full stop, as in "failed."; and a cause whose
  // error text and path both stand in the message above adds nothing at all, as in the last row.
  const Row rows[] = {
      {"alone: the message and both paths", renameFails,
       eio.message() + ": " + quotedFrom + ", " + quotedTo},
      {"below a message that names both paths",
       below(LogSystem::MakeFormat("Can't copy/move %s to %s") % from % to, renameFails),
       "Can't copy/move " + quotedFrom + " to " + quotedTo + ": " + eio.message()},
      {"below a message that names one of them: the other follows",
       below(LogSystem::MakeFormat("Can't delete %s") % from, renameFails),
       "Can't delete " + quotedFrom + ": " + eio.message() + ": " + quotedTo},
      {"below a message that names neither",
       below(LogSystem::MakeFormat("Can't delete %s") % fs::path("other"), renameFails),
       "Can't delete " + LogSystem::QuotedPathText("other") + ": " + eio.message() + ": " +
           quotedFrom + ", " + quotedTo},
      {"one path, named above: its own message",
       below(LogSystem::MakeFormat("The update of %s failed.") % from,
             [&] { BOOST_THROW_EXCEPTION(SystemFailure("list", from, eio)); }),
       "The update of " + quotedFrom + " failed. " + SystemFailure("list", from, eio).what()},
      {"below a message that quotes the system's error already",
       below(LogSystem::MakeFormat("The staged folder %s can't be listed: %s") % from %
                 LogSystem::ErrorCodeText(eio),
             [&] { BOOST_THROW_EXCEPTION(SystemFailure("list", from, eio)); }),
       "The staged folder " + quotedFrom + " can't be listed: " + LogSystem::ErrorCodeText(eio)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReasonOf(row.fail), row.reason);
  }
  // Wherever it stands, a rename reads as the library's error of the same
  // rename read.
  const auto libraryRenameFails = [&] {
    throw fs::filesystem_error("boost::filesystem::rename", from, to, eio);
  };
  for (const char* outer : {"", "Can't copy/move %1% to %2%", "Can't delete %1%", "Can't move"}) {
    SCOPED_TRACE(outer);
    const auto in = [&](const std::function<void()>& fail) -> std::function<void()> {
      // An empty format stands for no message above, so the failure is run as it is.
      if (*outer == 0) return fail;
      boost::format message = LogSystem::MakeFormat(outer);
      // Both paths are fed to every format, though "Can't delete %1%" takes one and "Can't move"
      // none. Boost.Format throws on surplus arguments unless this bit is cleared; the other
      // errors still throw.
      message.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
      return below(message % from % to, fail);
    };
    EXPECT_EQ(ReasonOf(in(renameFails)), ReasonOf(in(libraryRenameFails)));
  }
}

// Like ReasonOf, but for the whole report: reason, code and path, in the order of the braces
// below. It too must ask while the exception is being handled.
FailureReport ReportOf(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return ReportOfCurrentException();
  }
  return {"(nothing thrown)", ReasonCode::IoError, ""};
}

// The generic category's values are the errno constants, so a row can name ENOSPC or EACCES
// directly.
boost::system::error_code Generic(int value) { return {value, boost::system::generic_category()}; }

// Throws `outer`, with whatever `inner` throws nested.
template <class Error>
std::function<void()> Around(Error outer, const std::function<void()>& inner) {
  // `outer` is copied with its concrete type and the information attached to it, so the row's
  // temporaries may be gone when this runs and the error thrown is still of the type the row
  // names.
  return [outer, inner] {
    try {
      inner();
    } catch (...) {
      THROW_WITH_NESTED(outer);
    }
  };
}

// The order the rows pin down for the code: an attached reason code wins wherever it stands in the
// chain, the outermost if there are several; then a system error; then a refused outcome, which
// gives InvalidUpdate. With none of these, an XML archive error gives BadHandOver and anything
// else IoError.
TEST(FailureReport, TheCodeAndPathComeFromTheOutermostThatTells) {
  // `path` is kept as a bare pointer, so it must outlive the returned function; the string
  // literals in the rows do.
  const auto fileSystem = [](int value, const char* path) {
    return [value, path] {
      throw fs::filesystem_error("boost::filesystem::rename", fs::path(path), Generic(value));
    };
  };
  // The return type is deduced as a value, so the caller gets a copy and not a reference to the
  // temporary that << works on.
  const auto refused = [](const char* message) {
    return PatchSystem::FinalizeError(message)
           << PatchSystem::FinalizeOutcomeInfo(PatchSystem::FinalizeOutcome::RefusedUntouched);
  };
  struct Row {
    const char* name;
    std::function<void()> fail;
    ReasonCode code;
    std::string path;
  };
  // Code and path are looked up separately and may come from different levels: with "named.txt"
  // attached outside and a full disk for "a.txt" inside, the report gives NoSpace and "named.txt".
  const Row rows[] = {
      {"a full disk", fileSystem(ENOSPC, "a.txt"), ReasonCode::NoSpace, "a.txt"},
      {"access denied", fileSystem(EACCES, "a.txt"), ReasonCode::PermissionDenied, "a.txt"},
      {"a read-only volume", fileSystem(EROFS, "a.txt"), ReasonCode::PermissionDenied, "a.txt"},
      {"a busy file", fileSystem(ETXTBSY, "a.txt"), ReasonCode::InUse, "a.txt"},
      {"any other system error", fileSystem(EIO, "a.txt"), ReasonCode::IoError, "a.txt"},
      {"a system error nested below ours",
       Around(PatchSystem::IoError("Can't move"), fileSystem(ENOSPC, "deep/a.txt")),
       ReasonCode::NoSpace, "deep/a.txt"},
      {"our rename failure: the first path",
       Around(PatchSystem::IoError("Can't move"),
              [] {
                BOOST_THROW_EXCEPTION(SystemFailure("rename", fs::path("from.txt"),
                                                    fs::path("to.txt"), Generic(ENOSPC)));
              }),
       ReasonCode::NoSpace, "from.txt"},
      {"a system error attached to ours",
       [] {
         // Nothing is nested here: EACCES and the path are both attached to the one error thrown.
         BOOST_THROW_EXCEPTION(PatchSystem::IoError("Can't write b.txt")
                               << SystemErrorInfo(Generic(EACCES)) << SubjectPathInfo("b.txt"));
       },
       ReasonCode::PermissionDenied, "b.txt"},
      {"an attached code beats a system error outside it",
       Around(PatchSystem::IoError("Can't move") << SystemErrorInfo(Generic(EIO)),
              [] {
                // The EIO attached outside would give IoError by itself, yet the InUse attached
                // further in decides. No level carries a path, so the path stays empty.
                BOOST_THROW_EXCEPTION(PatchSystem::IoError("held")
                                      << ReasonCodeInfo(ReasonCode::InUse));
              }),
       ReasonCode::InUse, ""},
      {"the outermost attached code and path win",
       Around(PatchSystem::FinalizeError("refused")
                  << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo("outer.txt"),
              [] {
                // Both levels carry a code and a path, so a search that let the inner ones replace
                // the outer would report LauncherMissing and "inner.txt".
                BOOST_THROW_EXCEPTION(PatchSystem::IoError("inner")
                                      << ReasonCodeInfo(ReasonCode::LauncherMissing)
                                      << SubjectPathInfo("inner.txt"));
              }),
       ReasonCode::InvalidUpdate, "outer.txt"},
      {"an attached path beats a file-system error's",
       Around(PatchSystem::IoError("Can't move") << SubjectPathInfo("named.txt"),
              fileSystem(ENOSPC, "a.txt")),
       ReasonCode::NoSpace, "named.txt"},
      {"a refused update without a system error",
       Around(refused("Finalize FAILED."),
              [] { BOOST_THROW_EXCEPTION(PatchSystem::FileReadError("no record")); }),
       ReasonCode::InvalidUpdate, ""},
      {"a refused update for a system error",
       Around(refused("Finalize FAILED."), fileSystem(EACCES, "dir")), ReasonCode::PermissionDenied,
       "dir"},
      {"a document that does not read",
       [] {
         // Boost's own exception carries no attached code or path, so its type alone has to lead
         // to BadHandOver.
         throw boost::archive::xml_archive_exception(
             boost::archive::xml_archive_exception::xml_archive_parsing_error);
       },
       ReasonCode::BadHandOver, ""},
      {"nothing that tells", [] { BOOST_THROW_EXCEPTION(Process::ExecError("no")); },
       ReasonCode::IoError, ""},
      {"not even an exception", [] { throw 42; }, ReasonCode::IoError, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FailureReport report = ReportOf(row.fail);
    // Compared as names so that a mismatch prints readable codes; the std::string on one side
    // makes it a comparison of text, not of pointers.
    EXPECT_EQ(ReasonCodeName(report.code), std::string(ReasonCodeName(row.code)));
    EXPECT_EQ(report.path, row.path);
    // This runs the row's failure a second time, so a row must throw the same error on every call.
    // The report's reason must be the very text that ReasonOfCurrentException gives.
    EXPECT_EQ(report.reason, ReasonOf(row.fail));
  }
}

}  // namespace
