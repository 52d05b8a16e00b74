// Runs a program as most launchers run a command whose output they keep:
// Python's subprocess.run(capture_output=True), .NET's RedirectStandardOutput
// read with ReadToEnd, Node's exec, Go's Output(). Its standard output and
// error are pipes that are read until their end, and only then is the
// program waited for: whatever keeps a pipe open, the program's children
// included, keeps the caller waiting.
#pragma once

#include <string>
#include <vector>

namespace TestSupport {

struct CapturedRun {
  bool started = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program` (a path, UTF-8) with `arguments` (without the program) and
// returns what it wrote and its exit code, once both streams have ended and
// it has exited. The standard input is this process's.
CapturedRun RunCapturingOutput(const std::string& program,
                               const std::vector<std::string>& arguments);

}  // namespace TestSupport
