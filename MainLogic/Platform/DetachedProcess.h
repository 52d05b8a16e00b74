// Starting a program detached, with a text on its standard input.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// Starts `arguments[0]` with `arguments` as its command line (the first
// element is the program path and its name) in `workDir` (the current
// directory when empty), detached: it does not end with this process, is not
// this process's child to wait for, and shares nothing with this process
// that this process's own starter could be waiting on. It runs in a session
// of its own (POSIX setsid; Windows a new process group with a console of
// its own that has no window, outside this process's job where the job lets
// it go), so a hang-up, Ctrl+C or closed console of this process's does not
// reach it. Its standard output and error are the null device. Its standard
// input is a pipe through which `input` is written in full before the pipe
// is closed, so the program reads `input` and then the end of the stream;
// that pipe is the one descriptor or handle it inherits (POSIX: every other
// descriptor is marked close-on-exec in the child; Windows: the handle list
// of the start names only the pipe and the null device). A caller that reads
// this process's standard output and error to their end therefore gets the
// end when this process exits, however long the program runs. Returns once
// the program has been executed and has been given `input` (at once for an
// input that fits in the pipe's buffer); false when the program cannot be
// started, with the reason in the last error. A program that exits before it
// has read all of `input` is not a failure.
bool StartDetachedWithInput(const std::vector<std::string>& arguments, const std::string& workDir,
                            const std::string& input);

// The command line that Windows programs split back into `arguments`
// (the quoting rules of CommandLineToArgvW). A pure function.
std::string QuoteWindowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace Platform
