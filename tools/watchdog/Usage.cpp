/*
 * Answers the information requests and supplies the hint for a person at a terminal. The texts are
 * constants with static storage, so the pointers handed out stay valid and must not be freed. A
 * request is answered entirely from these constants and version numbers, and the optional result
 * tells the caller whether to end with that exit code or go on with the run.
 */
#include "tools/watchdog/Usage.h"

#include <cstring>

#include <QtGlobal>

#include <boost/version.hpp>

#include "tools/watchdog/LauncherWait.h"

namespace {

// Adjacent literals join into one string at compile time, so WATCHDOG_WAIT_TEXT must expand to a
// string literal; a number would not compile here. The 214 below is -42 kept to its low eight
// bits: 256 - 42.
constexpr const char* kUsage =
    "Usage: watchdog < document\n"
    "       watchdog --help | --version\n"
    "\n"
    "The self-update watchdog of a launcher. A launcher that has staged an update of\n"
    "its own files starts the watchdog, writes to its standard input an XML document\n"
    "that names the staging directory and describes the launcher (executable, working\n"
    "directory, arguments), closes the stream and exits. The watchdog then waits until\n"
    "the launcher's processes have ended (when WATCHDOG_LAUNCHER_PID names them, as\n"
    "the hand-over does) and nothing runs its executable, at most " WATCHDOG_WAIT_TEXT
    " seconds in all,\n"
    "applies the staged update, writes the run's result to\n"
    "<staging-dir>.watchdog-result, starts the launcher again and exits. With\n"
    "WATCHDOG_RESTART_ON_FAILURE set it starts the launcher after a failure too,\n"
    "up to the third failure in a row; the launcher finds WATCHDOG_OUTCOME and\n"
    "WATCHDOG_RESULT_FILE in its environment.\n"
    "\n"
    "Launchers write the document with the launcher kit (C++) or with the command\n"
    "watchdog-handover (any language); docs/ in the sources describes it for those\n"
    "who write it themselves.\n"
    "\n"
    "Log: a new file per run in ../logs, relative to the directory of the program;\n"
    "its own logs older than 14 days are removed there, nothing else.\n"
    "Environment: TK_LAUNCHER_PRIVATE_LOGS (present) logs every level,\n"
    "TK_LAUNCHER_DEBUG_LOGS (present) everything from Debug up, the default.\n"
    "Exit status: 0 after a completed update and restart; -42 (214 where exit\n"
    "statuses are 0 to 255) after any failure, which the log's last C line and the\n"
    "result file describe.\n";

constexpr const char* kHint =
    "watchdog: waiting for the hand-over document on standard input (an XML archive\n"
    "written by a launcher; see watchdog --help). End the input with Ctrl-D\n"
    "(Ctrl-Z and Enter on Windows), or Ctrl-C to stop.\n";

}  // namespace

const char* WatchdogUsage() { return kUsage; }

const char* StandardInputHint() { return kHint; }

// Looks at the first argument alone and compares it whole and case-sensitively: "--help" in second
// place, or "--Help", yields nullopt just as no argument does.
std::optional<int> AnswerInformationRequest(int argc, char* argv[], std::ostream& out) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const char* argument = argv[1];
  if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
    out << kUsage;
    out.flush();
    return 0;
  }
  if (std::strcmp(argument, "--version") == 0) {
    // BOOST_VERSION packs three numbers into one: 108300 gives 1, then 1083 % 1000 = 83, then 0,
    // printed as 1.83.0. It is fixed at compile time, while qVersion() reports the Qt library
    // loaded at run time.
    out << "watchdog " << WATCHDOG_VERSION << " (Boost " << BOOST_VERSION / 100000 << '.'
        << BOOST_VERSION / 100 % 1000 << '.' << BOOST_VERSION % 100 << ", Qt " << qVersion()
        << ")\n";
    out.flush();
    return 0;
  }
  return std::nullopt;
}
