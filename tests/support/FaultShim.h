// The environment that loads the tests' fault library (FaultShim_posix.cpp)
// into a program they start.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace TestSupport {

// LD_PRELOAD naming `shim`. A program built with AddressSanitizer refuses to
// start when a library is loaded ahead of the sanitizer's runtime, unless
// told that the order is intended: the sanitizer options say so, after the
// caller's own.
inline std::map<std::string, std::string> PreloadEnvironment(const std::string& shim) {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = options ? std::string(options) + ":" : std::string();
  asanOptions += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", shim}, {"ASAN_OPTIONS", asanOptions}};
}

}  // namespace TestSupport
