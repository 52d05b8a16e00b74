// The program's own path and its command-line arguments, as UTF-8.
//
// Windows hands both over as UTF-16. The narrow argv that the C runtime
// builds for main() is in the ANSI code page, which holds few of the world's
// letters: a folder named in Greek or Chinese arrives there as "?" and names
// nothing. So on Windows these read the wide forms and ignore what main()
// was given; on POSIX the bytes main() was given are the names themselves.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// The path of this program's executable as its caller named it. Windows:
// CurrentExecutablePath (Environment.h), as the narrow `argv0` is in the
// ANSI code page; `argv0` is not read. POSIX: `argv0` as it was given (a
// program placed by its argv[0], as the benchmark places its log, stays
// there). Empty when the system can't tell or the name is no valid
// Unicode (Windows; the reason is then in the last error).
std::string ProgramPath(const char* argv0);

// The command-line arguments, the program's name first, into `*arguments`.
// Windows: the process's wide command line (GetCommandLineW) split by the
// rules of CommandLineToArgvW, which the C runtime and the quoting of
// QuoteWindowsCommandLine follow too; `argc` and `argv` are not read.
// POSIX: argv[0] to argv[argc - 1]. False, with `*arguments` empty and the
// reason in the last error, when the command line can't be split or an
// argument is no valid Unicode (Windows only: a lone surrogate).
bool ProgramArguments(int argc, char** argv, std::vector<std::string>* arguments);

}  // namespace Platform
