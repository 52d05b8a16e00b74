// The entry point of the OS layer's tests. With the helper switch as its
// first argument the binary acts as a helper process for a test instead.
// (A crash ends it with a non-zero code: support/CrashExit.cpp.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "PlatformTestSupport.h"

namespace {

template <typename Char>
int RunMain(int argc, Char** argv) {
  PlatformTest::g_mainArgc = argc;
  if constexpr (std::is_same_v<Char, char>) PlatformTest::g_mainArgv = argv;
  if (argc >= 2 && PlatformTest::Utf8(argv[1]) == PlatformTest::kHelperSwitch) {
    std::vector<std::string> arguments;
    for (int i = 2; i < argc; ++i) arguments.push_back(PlatformTest::Utf8(argv[i]));
    return PlatformTest::RunHelper(arguments);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

#ifdef _WIN32
// Wide arguments, so that paths outside the ANSI code page reach the helpers
// intact.
int wmain(int argc, wchar_t** argv) { return RunMain(argc, argv); }
#else
int main(int argc, char** argv) { return RunMain(argc, argv); }
#endif
