// Starting a program detached, with a text on its standard input.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// Starts `arguments[0]` with `arguments` as its command line (the first
// element is the program path and its name) in `workDir` (the current
// directory when empty), detached: it does not end with this process, is not
// this process's child to wait for, and inherits standard output and error.
// Its standard input is a pipe through which `input` is written in full
// before the pipe is closed, so the program reads `input` and then the end of
// the stream. Returns false when the program cannot be started, with the
// reason in the last error; a program that exits before it has read all of
// `input` is not a failure.
bool StartDetachedWithInput(const std::vector<std::string>& arguments, const std::string& workDir,
                            const std::string& input);

// The command line that Windows programs split back into `arguments`
// (the quoting rules of CommandLineToArgvW). A pure function.
std::string QuoteWindowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace Platform
