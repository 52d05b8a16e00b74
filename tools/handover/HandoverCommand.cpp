/*
 * Turns the arguments of watchdog-handover into calls to the launcher kit and the manifest checks,
 * and their results into an exit status. Run checks the arguments as a whole and picks the verb;
 * the verb's function has ParseVerb sort its arguments into a position, options and a rest, does
 * the work and returns the status. Errors travel as exceptions up to Run, which alone prints them:
 * UsageError for a wrong command line, Failure or a standard exception for work that failed. The
 * verbs share no changing state in memory. What links them is on disk: start refuses a staging
 * directory in which stage has not yet written a record.
 */
#include "tools/handover/HandoverCommand.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Misc/SyncedFile.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Platform/Environment.h"
#include "MainLogic/Verify/TrustedKeys.h"
#include "MainLogic/Verify/UpdateManifest.h"
#include "MainLogic/Verify/UpdateVerification.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/launcher_kit/LauncherProcesses.h"
#include "tools/watchdog/LauncherWait.h"
#include "tools/watchdog/RunResult.h"
#include "tools/watchdog/WaitedProcesses.h"
#include "tools/watchdog/WatchDogInfo.h"

namespace fs = boost::filesystem;

namespace Handover {

namespace {

// Kept by hand in step with the option sets that the verbs pass to ParseVerb and with the exit
// codes they return; nothing checks that they agree. WATCHDOG_WAIT_TEXT must be a string literal,
// as it is joined with its neighbours at compile time.
constexpr const char* kUsage =
    "Usage:\n"
    "  watchdog-handover stage <staging-dir> --destination <install-dir>\n"
    "                    [--finalize-to <dir>] [--delete <name>]... [--component "
    "<name>=<version>]...\n"
    "                    [--allow-empty] [--manifest <file> [--signature <file>]]\n"
    "                    [--watchdog <watchdog-program>]\n"
    "  watchdog-handover start <staging-dir> --watchdog <watchdog-program> --exec <launcher>\n"
    "                    [--workdir <dir>] [--launcher-pid <pid>] [--retry]\n"
    "                    [-- <launcher-argument>...]\n"
    "  watchdog-handover status <staging-dir>\n"
    "  watchdog-handover manifest <update-dir> [--delete <name>]...\n"
    "                    [--component <name>=<version>]... -o <file>\n"
    "  watchdog-handover verify <update-dir> --manifest <file>\n"
    "                    [--signature <file> --public-key <file>]\n"
    "  watchdog-handover --help | --version\n"
    "\n"
    "The launcher's side of a self-update, for launchers in any language.\n"
    "\n"
    "stage   Writes the patch record of an update whose files are already in\n"
    "        <staging-dir>, in the installation's own relative layout:\n"
    "        <staging-dir>/.finalize_data/patch_info.xml.\n"
    "          --destination   the installation directory the update belongs to\n"
    "          --finalize-to   apply it to another staged update of the same\n"
    "                          destination instead (a staging directory with its\n"
    "                          record), applied to the installation later\n"
    "                          (default: the destination)\n"
    "          --delete        a name, relative to the destination, that the update\n"
    "                          removes; repeat for more. It must lead below the\n"
    "                          destination: no \"..\", no absolute path outside it,\n"
    "                          no drive, root or device of its own\n"
    "          --component     a component version the update brings, merged into\n"
    "                          versions.xml; repeat for more\n"
    "          --allow-empty   accept an update that stages no file and deletes nothing\n"
    "          --manifest      the update's manifest as its publisher shipped it; the\n"
    "                          names to delete and the components come from it (no\n"
    "                          --delete, no --component), the staged files must be\n"
    "                          exactly those it lists, and it is kept with the record\n"
    "                          for the watchdog to check again. Without it, a\n"
    "                          manifest of the staged files as they are is written\n"
    "                          there, so the watchdog refuses what changes before\n"
    "                          it applies the update.\n"
    "          --signature     the manifest's signature (minisign -Sm), kept with it\n"
    "          --watchdog      the watchdog that will apply the update: the keys it\n"
    "                          trusts (its trusted-keys file) check the signature now\n"
    "        Refused (exit 1, nothing written) when the watchdog would refuse the\n"
    "        update: the staging directory is the destination or contains it, a\n"
    "        name to delete lies outside the destination, --finalize-to is no\n"
    "        staged update of the destination, a folder can't be written or lies\n"
    "        on another volume, a path is too long, the update is empty.\n"
    "        A new stage forgets the results of earlier runs at <staging-dir>.\n"
    "\n"
    "start   Starts the watchdog detached and writes it the document that names\n"
    "        <staging-dir> and describes the launcher to start again afterwards.\n"
    "          --watchdog      the watchdog program to start\n"
    "          --exec          the launcher's executable; the watchdog waits until no\n"
    "                          process runs it, applies the update, then starts it\n"
    "          --workdir       the launcher's working directory (default: the\n"
    "                          current directory)\n"
    "          --launcher-pid  the launcher's process number, which the watchdog waits\n"
    "                          for (0: none, only --exec). Default: the process that\n"
    "                          ran this command, and when that is a shell running a\n"
    "                          command line (sh -c, cmd /c, powershell -Command),\n"
    "                          the process that ran the shell as well\n"
    "          --retry         hand over all the same a stage whose last attempt was\n"
    "                          refused, whose last 3 attempts failed, or at which the\n"
    "                          watchdog has just failed and started this launcher\n"
    "                          again (each is refused otherwise)\n"
    "          --              everything after it: the launcher's arguments\n"
    "        Returns at once; exit right after it. The watchdog runs in a session\n"
    "        of its own with none of this command's output streams, so a launcher\n"
    "        that captures this command's output gets its end at once. The\n"
    "        watchdog waits, at most " WATCHDOG_WAIT_TEXT
    " seconds in all, until the launcher's process\n"
    "        (see --launcher-pid; a script's interpreter included) has ended and\n"
    "        no process runs --exec; then it\n"
    "        applies the update and starts --exec again, after a failed attempt\n"
    "        too. The launcher it starts finds WATCHDOG_OUTCOME and\n"
    "        WATCHDOG_RESULT_FILE in its environment; after a failure, 'start'\n"
    "        refuses there to hand the same stage over again (unless --retry).\n"
    "\n"
    "status  Prints what a launcher needs at its start, as key=value lines:\n"
    "        state=nothing-pending|pending|last-attempt-failed, staging=missing\n"
    "        when <staging-dir> does not exist and no run left a result beside it,\n"
    "        result-file=<path>, then the last run's result (outcome, reason,\n"
    "        reason-code, path, restart, attempt, ...) when there is one. Exit\n"
    "        status 0 nothing pending, 3 pending, 4 the last attempt failed, 5 the\n"
    "        staging directory does not exist (nothing pending; a mistyped path?).\n"
    "\n"
    "manifest  Writes the manifest of the update in <update-dir> (every file's\n"
    "        size and SHA-256 digest, the names to delete, the component versions)\n"
    "        to -o <file>, for the publisher to sign with 'minisign -Sm <file>'.\n"
    "\n"
    "verify  Checks that the files in <update-dir> are exactly those --manifest\n"
    "        lists, and with --signature and --public-key (a minisign .pub file)\n"
    "        that the manifest is signed by that key.\n"
    "\n"
    "Relative paths are taken against the current directory. Options take their\n"
    "value as the next argument or after '='.\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason is on standard error), 2 wrong\n"
    "command line (nothing was done), 3 to 5 as status says.\n";

// A command-line mistake: reported with a pointer to --help, exit code 2.
struct UsageError {
  // Without the program's name, which Run puts in front. The type doesn't derive from
  // std::exception, so a handler for standard exceptions doesn't take it and it needs one of its
  // own.
  std::string message;
};

// A failure of the work itself: exit code 1.
struct Failure {
  // Printed like a usage message but without the pointer to --help, since the command line was not
  // the problem.
  std::string message;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The parsed command line of one verb: its one positional argument, the
// values of its options in order, and what follows "--".
struct Parsed {
  // Set and not empty once ParseVerb has returned, which is why the verbs follow it without a
  // check.
  std::optional<std::string> position;
  // Keyed by the name with its dashes, such as "--delete". An option that was not given has no
  // entry; one that was has at least one value, and a flag has an empty string for each time it
  // was given.
  std::map<std::string, std::vector<std::string>> options;
  // Also empty when "--" is given with nothing after it, so a verb that takes no rest does not
  // notice a bare "--" at the end.
  std::vector<std::string> rest;
};

// Walks the arguments once from left to right. `known` names the options that take a value and
// `flags` those that take none; a flag need not be in `known`. Only syntax is checked here:
// whether an option is required, repeatable or well formed is left to the verb, through Single,
// Required and Repeated.
Parsed ParseVerb(const std::string& verb, std::vector<std::string>::const_iterator begin,
                 std::vector<std::string>::const_iterator end, const std::set<std::string>& known,
                 const std::set<std::string>& flags = {}) {
  Parsed parsed;
  for (auto it = begin; it != end; ++it) {
    const std::string& argument = *it;
    if (argument == "--") {
      // Everything after the first free-standing "--" is taken as it is, so a launcher argument
      // such as "--watchdog" is not mistaken for one of our options.
      parsed.rest.assign(it + 1, end);
      break;
    }
    // A short option ("-o") is known by its whole text.
    if ((argument.size() > 2 && argument.compare(0, 2, "--") == 0) || known.count(argument) != 0) {
      // Only the first '=' separates, so "--component=core=7" gives the name "--component" and the
      // value "core=7". Without a '=' the position is npos and substr returns the whole argument.
      const std::size_t equals = argument.find('=');
      const std::string name = argument.substr(0, equals);
      if (flags.count(name) != 0) {
        if (equals != std::string::npos) throw UsageError{"option " + name + " takes no value"};
        // The empty string only records that the flag is there; Flag looks for the entry and not
        // for its value, so repeating a flag changes nothing.
        parsed.options[name].push_back(std::string());
        continue;
      }
      if (known.count(name) == 0)
        throw UsageError{"unknown option " + Quoted(name) + " for " + verb};
      if (equals != std::string::npos) {
        parsed.options[name].push_back(argument.substr(equals + 1));
      } else if (it + 1 == end) {
        throw UsageError{"option " + name + " needs a value"};
      } else {
        // The next argument is the value whatever it looks like, so a name that begins with dashes
        // can be given to --delete. Moving the iterator here keeps the loop from reading the value
        // again as an argument.
        parsed.options[name].push_back(*++it);
      }
      continue;
    }
    if (parsed.position)
      throw UsageError{"unexpected argument " + Quoted(argument) + " (" + verb +
                       " takes one staging directory)"};
    parsed.position = argument;
  }
  // An empty argument, as an unset shell variable in quotes produces, counts as missing instead of
  // being resolved to some directory.
  if (!parsed.position || parsed.position->empty())
    throw UsageError{verb + " needs the staging directory"};
  return parsed;
}

// The one value of an option that may be given at most once.
std::optional<std::string> Single(const Parsed& parsed, const std::string& name) {
  const auto found = parsed.options.find(name);
  // An entry is only created together with its first value, so front() below always has something
  // to return.
  if (found == parsed.options.end()) return std::nullopt;
  if (found->second.size() > 1) throw UsageError{"option " + name + " given more than once"};
  // Catches "--manifest=" and an empty next argument. Callers can thus rely on a value that is
  // present having some text.
  if (found->second.front().empty()) throw UsageError{"option " + name + " needs a value"};
  return found->second.front();
}

// Single has already refused an empty or repeated value, so only the absent option is left to
// report here.
std::string Required(const Parsed& parsed, const std::string& name, const std::string& verb) {
  const std::optional<std::string> value = Single(parsed, name);
  if (!value) throw UsageError{verb + " needs " + name};
  return *value;
}

bool Flag(const Parsed& parsed, const std::string& name) { return parsed.options.count(name) != 0; }

const std::vector<std::string>& Repeated(const Parsed& parsed, const std::string& name) {
  // Static, so that the reference returned for an absent option stays valid after the call. In the
  // other case the reference points into `parsed`, which must outlive its use.
  static const std::vector<std::string> none;
  const auto found = parsed.options.find(name);
  return found == parsed.options.end() ? none : found->second;
}

// The process number of --launcher-pid: decimal, 0 for none.
std::optional<std::int64_t> ParsePid(const std::optional<std::string>& text) {
  // No value and 0 mean different things to Start: without the option it looks for the launcher's
  // process itself, with 0 it waits for no process number at all.
  if (!text) return std::nullopt;
  // Has to be handled first, because ParseWaitedProcesses does not read 0 as a process number.
  if (*text == "0") return 0;
  const std::optional<std::vector<PatchSystem::WaitedProcess>> parsed =
      PatchSystem::ParseWaitedProcesses(*text);
  // The shared parser reads whole lists with start marks, so "12,13" and "12:5" get this far and
  // are refused here; only a single plain number such as "4242" passes.
  if (!parsed || parsed->size() != 1 || parsed->front().startMark)
    throw UsageError{"--launcher-pid " + Quoted(*text) + " is not a process number"};
  return parsed->front().pid;
}

// An absolute path as the UTF-8 text that the records carry.
std::string AbsoluteText(const std::string& path) { return fs::absolute(fs::path(path)).string(); }

PatchSystem::LocalVersionManifestEntry ParseComponent(const std::string& text) {
  // Split at the last '=', so a component name may contain one: "a=b=3" is the component "a=b"
  // with version 3. An empty name ("=3") or an empty version ("core=") is refused.
  const std::size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
    throw UsageError{"--component " + Quoted(text) + " is not <name>=<version>"};
  const std::string number = text.substr(equals + 1);
  // strtoll sets errno when a number overflows but does not clear it on success, so a value left
  // by an earlier call would look like an overflow.
  errno = 0;
  char* stop = nullptr;
  const long long version = std::strtoll(number.c_str(), &stop, 10);
  // Each condition closes a different gap: the stop character refuses "12x", ERANGE a number too
  // large for long long, the two bounds one such as 2147483648 that fits there but not in 32 bits,
  // and the search for blanks " 12", whose leading blank strtoll skips without complaint.
  if (*stop != '\0' || errno == ERANGE || version < INT32_MIN || version > INT32_MAX ||
      number.find_first_of(" \t") != std::string::npos)
    throw UsageError{"--component " + Quoted(text) + ": the version must be a whole number" +
                     " from -2147483648 to 2147483647"};
  PatchSystem::LocalVersionManifestEntry entry;
  entry.component = text.substr(0, equals);
  entry.version = static_cast<std::int32_t>(version);
  return entry;
}

// Collects the record and the options, and leaves judging and writing them to StagePatchRecord,
// the last call. Every usage mistake is thrown before it, so a wrong command line leaves no record
// behind.
int Stage(std::vector<std::string>::const_iterator begin,
          std::vector<std::string>::const_iterator end) {
  const Parsed parsed = ParseVerb("stage", begin, end,
                                  {"--destination", "--finalize-to", "--delete", "--component",
                                   "--manifest", "--signature", "--watchdog"},
                                  {"--allow-empty"});
  if (!parsed.rest.empty()) throw UsageError{"stage takes no arguments after --"};

  PatchSystem::FinalizePatchData record;
  record.targetDirName = AbsoluteText(Required(parsed, "--destination", "stage"));
  const std::optional<std::string> finalizeTo = Single(parsed, "--finalize-to");
  // Equal to the destination unless another staged update is named; that equality is how the
  // record says the update goes straight to the installation.
  record.finalizeTo = finalizeTo ? AbsoluteText(*finalizeTo) : record.targetDirName;
  for (const std::string& name : Repeated(parsed, "--delete")) {
    if (name.empty()) throw UsageError{"--delete needs a name"};
    // Kept as typed and not made absolute, because these names are relative to the destination and
    // not to the current directory.
    record.forDelete.insert(name);
  }
  for (const std::string& text : Repeated(parsed, "--component")) {
    PatchSystem::LocalVersionManifestEntry entry = ParseComponent(text);
    // Searched before each insertion, so "--component a=1 --component a=2" is refused instead of
    // one version winning by its position.
    if (record.versions.FindEntry(entry.component))
      throw UsageError{"component " + Quoted(entry.component) + " given more than once"};
    record.versions.entries.push_back(entry);
  }

  const fs::path staging = fs::absolute(fs::path(*parsed.position));
  LauncherKit::StageOptions options;
  options.allowEmpty = Flag(parsed, "--allow-empty");
  if (const std::optional<std::string> manifest = Single(parsed, "--manifest")) {
    // Must come before the names are taken from the manifest, since that call fills the same two
    // fields and they would no longer tell what the command line gave.
    if (!record.forDelete.empty() || !record.versions.entries.empty())
      throw UsageError{"with --manifest the names to delete and the components come from it"};
    options.manifest = fs::absolute(fs::path(*manifest));
    LauncherKit::TakeNamesFromManifest(*options.manifest, &record);
  }
  if (const std::optional<std::string> signature = Single(parsed, "--signature")) {
    // The manifest is looked at first, so that this test sees whether one was given; the order of
    // the options on the command line plays no part.
    if (!options.manifest) throw UsageError{"--signature needs --manifest"};
    options.signature = fs::absolute(fs::path(*signature));
  }
  // Only the folder of the given program is used: the trusted keys are looked for beside the
  // watchdog. The program itself is neither started nor checked to exist here.
  if (const std::optional<std::string> watchdog = Single(parsed, "--watchdog"))
    options.trustedKeys =
        Verify::LoadTrustedKeys(fs::absolute(fs::path(*watchdog)).parent_path()).keys;
  LauncherKit::StagePatchRecord(staging, record, options);
  return kDone;
}

// True when `inner` lies below `outer` or is it, by the names as given.
bool IsInside(const fs::path& inner, const fs::path& outer) {
  // Works on the text of the paths, without the disk. Against /opt/app, /opt/app/bin/x gives
  // "bin/x" and is inside, /opt/app gives "." and counts as inside, and /opt/x gives "../x" and is
  // not. Paths with no common root give an empty result, which has no first element to look at and
  // so is tested first.
  const fs::path relative = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// Goes from cheap to final: the command line, then the files on disk, then the launcher kit's own
// check, and only then the hand-over. The launcher exits after this command, so a problem has to
// surface before the last call to be reported at all.
int Start(std::vector<std::string>::const_iterator begin,
          std::vector<std::string>::const_iterator end, std::ostream& warn) {
  const Parsed parsed = ParseVerb(
      "start", begin, end, {"--watchdog", "--exec", "--workdir", "--launcher-pid"}, {"--retry"});
  const std::optional<std::int64_t> launcherPid = ParsePid(Single(parsed, "--launcher-pid"));
  const fs::path watchdog = fs::absolute(fs::path(Required(parsed, "--watchdog", "start")));

  PatchSystem::WatchDogInfo info;
  // This path and the launcher's are made absolute because another process reads them, and its
  // current directory need not be ours.
  info.sWatchDogDir = AbsoluteText(*parsed.position);
  info.parentProcess.execPath = AbsoluteText(Required(parsed, "--exec", "start"));
  const std::optional<std::string> workDir = Single(parsed, "--workdir");
  info.parentProcess.workDir = workDir ? AbsoluteText(*workDir) : fs::current_path().string();
  // Assigned even when nothing follows "--", so the launcher is started with an empty list and not
  // with arguments that the defaults of the parameters may hold.
  info.parentProcess.arguments.assign(parsed.rest.begin(), parsed.rest.end());

  // What the watchdog would only find out after the launcher has gone:
  // caught here, while the launcher can still report it.
  if (!fs::exists(LauncherKit::PatchRecordPath(fs::path(info.sWatchDogDir))))
    throw Failure{"no staged update in " + Quoted(info.sWatchDogDir) +
                  ": write its record with 'watchdog-handover stage' first"};
  if (!fs::is_regular_file(watchdog))
    throw Failure{"watchdog " + Quoted(watchdog.string()) + " is not a file"};
  const fs::path launcher(info.parentProcess.execPath);
  if (!fs::is_regular_file(launcher))
    throw Failure{"launcher " + Quoted(info.parentProcess.execPath) + " is not a file"};
  // Any one of the three execute bits is enough to pass; a file with none of them, such as one of
  // mode 0644, is refused.
  if ((fs::status(launcher).permissions() & (fs::owner_exe | fs::group_exe | fs::others_exe)) == 0)
    throw Failure{"launcher " + Quoted(info.parentProcess.execPath) +
                  " is not executable; the watchdog could not start it again"};
  if (!fs::is_directory(fs::path(info.parentProcess.workDir)))
    throw Failure{"working directory " + Quoted(info.parentProcess.workDir) +
                  " is not a directory"};
  LauncherKit::HandOverOptions options;
  options.retryRefused = Flag(parsed, "--retry");
  // A number given on the command line replaces the search, 0 included, and no further processes
  // are added to wait for.
  if (launcherPid) {
    options.launcherPid = *launcherPid;
  } else {
    // The launcher is the process that ran this command (a script
    // launcher's is its interpreter, which holds no file of the script's),
    // or the one that ran the shell that ran it.
    const std::vector<std::int64_t> processes = LauncherKit::LauncherProcessesFrom(
        Platform::ParentProcessId(), info.parentProcess.execPath);
    // The list runs outwards from the process that ran this command, so its last element is the
    // launcher. With 300 for the shell and 200 for the process that ran it, launcherPid becomes
    // 200 and alsoWaitFor gets 300. Both statements need at least one element: back() and rbegin()
    // + 1 are undefined on an empty list.
    options.launcherPid = processes.empty() ? 0 : processes.back();
    if (!processes.empty()) options.alsoWaitFor.assign(processes.rbegin() + 1, processes.rend());
  }
  // Comes before the warning below, so a hand-over that is refused reports only its refusal. An
  // exception from here ends in Run with exit status 1.
  LauncherKit::CheckHandOver(info, options);

  // Loaded only for the destination, which the warning needs; a record that can't be read stops
  // the hand-over here.
  const auto record = LoadObjectFromFile<PatchSystem::FinalizePatchData>(
      LauncherKit::PatchRecordPath(fs::path(info.sWatchDogDir)));
  // Only a warning, because a launcher installed elsewhere can still be started again after the
  // update; it just isn't updated itself. The exit status stays that of success.
  if (!IsInside(launcher, fs::path(record.targetDirName)))
    warn << "watchdog-handover: warning: the launcher " << Quoted(info.parentProcess.execPath)
         << " lies outside the destination " << Quoted(record.targetDirName)
         << "; the update does not replace it\n";
  // Any new check belongs above this call: once the watchdog is running, a failure reported from
  // here would no longer mean that nothing was handed over.
  LauncherKit::HandOverToWatchdog(watchdog, info, options);
  return kDone;
}

// The manifest of the update in <update-dir>, for the publisher to sign.
int Manifest(std::vector<std::string>::const_iterator begin,
             std::vector<std::string>::const_iterator end) {
  // "-o" is listed with its single dash because ParseVerb recognizes a short option only by its
  // whole text.
  const Parsed parsed = ParseVerb("manifest", begin, end, {"--delete", "--component", "-o"});
  if (!parsed.rest.empty()) throw UsageError{"manifest takes no arguments after --"};
  const std::string output = Required(parsed, "-o", "manifest");
  // The names and components follow the same rules as in Stage, since the manifest stands in for
  // those options when it is later given to stage.
  std::set<std::string> deletes;
  for (const std::string& name : Repeated(parsed, "--delete")) {
    if (name.empty()) throw UsageError{"--delete needs a name"};
    deletes.insert(name);
  }
  PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry> components;
  for (const std::string& text : Repeated(parsed, "--component")) {
    PatchSystem::LocalVersionManifestEntry entry = ParseComponent(text);
    if (components.FindEntry(entry.component))
      throw UsageError{"component " + Quoted(entry.component) + " given more than once"};
    components.entries.push_back(entry);
  }
  const fs::path dir = fs::absolute(fs::path(*parsed.position));
  if (!fs::is_directory(dir))
    throw Failure{"the update directory " + Quoted(dir.string()) + " is not a directory"};
  // The text is complete before the output file is opened, so a directory that can't be read
  // leaves an earlier manifest as it was.
  const std::string text =
      Verify::FormatManifest(Verify::ManifestOfTree(dir, deletes, components.entries));
  const fs::path file = fs::absolute(fs::path(output));
  // Binary, so that no platform turns LF into CR LF: the signature is made over the exact bytes of
  // this file.
  std::ofstream out = FileStreams::OpenForWriting(file, std::ios::binary);
  out << text;
  FileStreams::CloseAndSync(out, file);
  return kDone;
}

// Checks an update directory against a manifest and, with a public key, the
// manifest's signature.
int VerifyCommand(std::vector<std::string>::const_iterator begin,
                  std::vector<std::string>::const_iterator end, std::ostream& out) {
  const Parsed parsed =
      ParseVerb("verify", begin, end, {"--manifest", "--signature", "--public-key"});
  if (!parsed.rest.empty()) throw UsageError{"verify takes no arguments after --"};
  const fs::path manifest = fs::absolute(fs::path(Required(parsed, "--manifest", "verify")));
  const std::optional<std::string> signature = Single(parsed, "--signature");
  const std::optional<std::string> publicKey = Single(parsed, "--public-key");
  // Both or neither: a signature can't be judged without a key, and a key without a signature
  // would have nothing to check. With neither, `keys` stays empty and only the files are compared
  // with the manifest.
  if (signature.has_value() != publicKey.has_value())
    throw UsageError{"--signature and --public-key go together"};
  std::vector<Verify::PublicKey> keys;
  if (publicKey) {
    const fs::path keyFile = fs::absolute(fs::path(*publicKey));
    const std::optional<std::string> text = FileStreams::ReadDocument(keyFile);
    if (!text) throw Failure{"the public key " + Quoted(keyFile.string()) + " can't be read"};
    keys = Verify::ParsePublicKeys(*text, keyFile.string());
    // A file that reads but yields no key must stop here, because an empty list is also what a run
    // without --public-key passes on.
    if (keys.empty()) throw Failure{Quoted(keyFile.string()) + " holds no public key"};
  }
  const std::optional<std::string> text = FileStreams::ReadDocument(manifest);
  if (!text) throw Failure{"the manifest " + Quoted(manifest.string()) + " can't be read"};
  // Lives only in memory. It is filled from the manifest itself, as an update directory need not
  // have a stage record, so the names to delete and the components can't disagree with the
  // manifest here.
  PatchSystem::FinalizePatchData record;
  const Verify::UpdateManifest contents = Verify::ParseManifest(*text, manifest.string());
  record.forDelete = contents.deletes;
  record.versions.entries.assign(contents.components.begin(), contents.components.end());
  // An empty path stands for a signature that was not given.
  const Verify::Assurance assurance = Verify::VerifyStagedUpdate(
      fs::absolute(fs::path(*parsed.position)), record, keys,
      {manifest, signature ? fs::absolute(fs::path(*signature)) : fs::path()});
  // Written only after the verification has returned; an exception from it leaves standard output
  // empty, so a script can take the presence of "verified=" as the result.
  out << "verified=" << Verify::AssuranceName(assurance) << '\n'
      << "entries=" << contents.entries.size() << '\n';
  return kDone;
}

int Status(std::vector<std::string>::const_iterator begin,
           std::vector<std::string>::const_iterator end, std::ostream& out) {
  // The empty set means that this verb knows no option, so each one given is refused as unknown.
  const Parsed parsed = ParseVerb("status", begin, end, {});
  if (!parsed.rest.empty()) throw UsageError{"status takes no arguments after --"};
  const LauncherKit::UpdateStatus status =
      LauncherKit::QueryUpdateStatus(fs::absolute(fs::path(*parsed.position)));
  out << "state=" << LauncherKit::StateName(status.state) << '\n';
  // Said apart from the state, which stays what a launcher that doesn't
  // know this line expects.
  if (status.stagingMissing) out << "staging=missing\n";
  out << "result-file=" << status.resultFile.string() << '\n';
  // Without an earlier run there are no result lines at all, so a reader of this output has to
  // cope with their absence.
  if (status.lastResult) out << RunResult::Format(*status.lastResult);
  // Tested before the state, because the exit status can carry only one of the two: a missing
  // directory ends with its own status even though the state line may say that nothing is pending.
  if (status.stagingMissing) return kStagingMissing;
  switch (status.state) {
    case LauncherKit::UpdateStatus::State::NothingPending:
      return kDone;
    case LauncherKit::UpdateStatus::State::Pending:
      return kPending;
    case LauncherKit::UpdateStatus::State::LastAttemptFailed:
      return kLastAttemptFailed;
  }
  // Not reached with the three states above. The switch has no default, which lets a compiler warn
  // when a new state is added and not handled.
  return kDone;
}

}  // namespace

const char* Usage() { return kUsage; }

// The inner try handles the two error types of this command, the outer one the standard exceptions
// thrown by the libraries underneath. No error of these kinds leaves the function; each becomes a
// message on `err` and an exit status.
int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  try {
    try {
      if (arguments.empty()) throw UsageError{"say stage, start or status (see --help)"};
      const std::string& verb = arguments.front();
      // Help and version are answered before the check for UTF-8, so they work whatever the other
      // arguments contain.
      if (verb == "--help" || verb == "-h" || verb == "help") {
        out << kUsage;
        return kDone;
      }
      if (verb == "--version") {
        out << "watchdog-handover " << WATCHDOG_VERSION << '\n';
        return kDone;
      }
      // Covers the launcher's arguments after "--" too, since they go into the document as well.
      // The message counts from 1, and argument 1 is the verb.
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        // Every text the records carry is UTF-8; a byte string that is not
        // would be changed on the way, and a path would name another file.
        if (!IsValidUtf8(arguments[i]))
          throw UsageError{"argument " + std::to_string(i + 1) + " is not valid UTF-8"};
      }
      // Asking for help anywhere before "--" wins over any mistake in the rest of the command
      // line, and nothing is done. The search stops at "--" because in "start ... -- --help" the
      // option belongs to the launcher.
      for (const std::string& argument : arguments) {
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") {
          out << kUsage;
          return kDone;
        }
      }
      // The first argument exists, as the empty list was refused above, so begin() + 1 is at most
      // end(). The iterators point into `arguments`, which outlives the call.
      if (verb == "stage") return Stage(arguments.begin() + 1, arguments.end());
      // Start gets the error stream for its warning and prints nothing on `out`; status and verify
      // get `out` because their lines are meant to be read by a program.
      if (verb == "start") return Start(arguments.begin() + 1, arguments.end(), err);
      if (verb == "status") return Status(arguments.begin() + 1, arguments.end(), out);
      if (verb == "manifest") return Manifest(arguments.begin() + 1, arguments.end());
      if (verb == "verify") return VerifyCommand(arguments.begin() + 1, arguments.end(), out);
      throw UsageError{"unknown command " + Quoted(verb) +
                       " (say stage, start, status, manifest or verify)"};
    } catch (const UsageError& error) {
      err << "watchdog-handover: " << error.message << "\nTry 'watchdog-handover --help'.\n";
      return kUsageError;
    } catch (const Failure& error) {
      err << "watchdog-handover: " << error.message << '\n';
      return kFailed;
    }
  } catch (const std::exception& error) {
    // The launcher kit's errors: an update the watchdog would refuse, a
    // record that cannot be written, a watchdog that cannot be started.
    err << "watchdog-handover: " << error.what() << '\n';
    return kFailed;
  }
}

}  // namespace Handover
