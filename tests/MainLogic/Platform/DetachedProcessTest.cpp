#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "MainLogic/Platform/DetachedProcess.h"
#include "PlatformTestSupport.h"

#ifdef _WIN32
#include "MainLogic/Platform/ScopedHandle.h"
#else
#include "MainLogic/Platform/ScopedFd.h"
#endif

namespace {

using namespace PlatformTest;

// What a caller of ours might be waiting on, or hold for itself, reaches
// the detached program in no form: it gets its input and the null device.
TEST(DetachedProcess, TheProgramGetsItsInputAndNothingElseOfItsStarter) {
  TempDir temp;
  const fs::path report = temp.path() / "inherited";
  // Ours and inheritable, as a descriptor of a launcher's that no one
  // marked close-on-exec is.
#ifdef _WIN32
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Platform::ScopedHandle marker(CreateFileW((temp.path() / "marker").c_str(), GENERIC_WRITE,
                                                  FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::string number = std::to_string(reinterpret_cast<std::uintptr_t>(marker.Get()));
  // The helper tells our handle from one of its own with the same number.
  const std::string session = Utf8(temp.path() / "marker");
#else
  const Platform::ScopedFd marker(
      ::open((temp.path() / "marker").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
  const std::string number = std::to_string(marker.Get());
  const std::string session = std::to_string(::getsid(0));
#endif
  ASSERT_TRUE(marker.Valid());

  std::vector<std::string> arguments = {Utf8(SelfPath())};
  const std::vector<std::string> helper =
      HelperArguments("inherited", {Utf8(report), number, session});
  arguments.insert(arguments.end(), helper.begin(), helper.end());
  ASSERT_TRUE(Platform::StartDetachedWithInput(arguments, std::string(), "the document"));
  ASSERT_TRUE(WaitForFile(report));
  EXPECT_EQ(ReadFileBytes(report),
            "input=the document\n"
            "stdout-discarded=1\n"
            "stderr-discarded=1\n"
            "marker-open=0\n"
            "extra-descriptors=0\n"
            "own-session=1\n");
}

}  // namespace
