/*
 * Checks SHA-1 digests along three routes: bytes fed straight to Sha1, a whole string, and a file
 * read back in blocks. Digest gives the direct route and Pattern computes inputs that are the same
 * on each run. Further cases feed equal bytes in pieces, or in sizes close to block edges, and
 * expect equal results. The last one runs as a death test and shows that a hasher refuses input
 * once its result has been taken.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/Sha1.h"
#include "MainLogic/Patcher/PatchSystemTools.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using PatchSystemTools::CalculateFileSHA1;
using PatchSystemTools::CalculateStringSHA1;
using TestSupport::WriteFile;

namespace {

// A modulus of at most 256 keeps each value within one byte. 251 makes the pattern drift against
// the 64-byte SHA-1 blocks, so neighbouring blocks differ. Pattern(n, 7, 3, 256) starts 3, 10, 17.
std::string Pattern(std::size_t size, unsigned multiplier, unsigned offset, unsigned modulus) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * multiplier + offset) % modulus);
  }
  return bytes;
}

std::string Digest(const std::string& bytes) {
  Sha1 sha1;
  sha1.ProcessBytes(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return sha1.GetResult();
}

struct Vector {
  const char* name;
  std::string input;
  const char* digest;
};

// FIPS 180 examples and digests of larger patterns computed by an
// independent implementation.
std::vector<Vector> StandardVectors() {
  return {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"1 MiB pattern", Pattern(1 << 20, 1, 0, 251), "c2fc4cb20f1301a6b0dd211c19e69a13925dbe40"},
      {"2 MiB pattern", Pattern(2 << 20, 7, 3, 256), "03bc7b48f6fb50df27f64d9ddfbc7dc34ceb46a1"},
  };
}

TEST(Sha1Test, StandardVectorsFromStringAndFile) {
  TestSupport::TempDir dir;
  for (const Vector& vector : StandardVectors()) {
    SCOPED_TRACE(vector.name);
    EXPECT_EQ(Digest(vector.input), vector.digest);
    EXPECT_EQ(CalculateStringSHA1(vector.input), vector.digest);
    const fs::path file = dir.path() / "input.bin";
    WriteFile(file, vector.input);
    // 2048 KiB is the block size the directory tools use: the 2 MiB file is
    // one full block followed by an empty read.
    EXPECT_EQ(CalculateFileSHA1(file, 2048), vector.digest);
    // Blocks of 1 KiB make the same file take many reads: the digest must not depend on how the
    // file is cut.
    EXPECT_EQ(CalculateFileSHA1(file, 1), vector.digest);
  }
}

TEST(Sha1Test, FileAndStringAgreeAroundBlockBoundaries) {
  TestSupport::TempDir dir;
  const fs::path file = dir.path() / "input.bin";
  // Sizes one below, at and one above the 64-byte SHA-1 block and the 1 KiB read block, where
  // padding and the last read change.
  for (std::size_t size : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3072}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string bytes = Pattern(size, 13, 5, 256);
    WriteFile(file, bytes);
    EXPECT_EQ(CalculateFileSHA1(file, 1), CalculateStringSHA1(bytes));
  }
}

TEST(Sha1Test, PiecewiseFeedingEqualsOneBlock) {
  const std::string bytes = Pattern(5000, 31, 7, 256);
  for (std::size_t piece : {1, 3, 63, 64, 65, 1000}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    Sha1 sha1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The last piece is cut to what is left: pieces of 3 cover 4998 bytes, then 2 remain.
      const std::size_t size = std::min(piece, bytes.size() - at);
      sha1.ProcessBytes(bytes.data() + at, static_cast<unsigned int>(size));
    }
    EXPECT_EQ(sha1.GetResult(), Digest(bytes));
  }
}

TEST(Sha1Test, ResultIsFortyLowerCaseDigitsAndStable) {
  Sha1 sha1;
  sha1.ProcessBytes("abc", 3);
  const std::string first = sha1.GetResult();
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Taking the result twice must not pad or hash again; the next line goes further and expects a
  // reference to one stored string.
  EXPECT_EQ(sha1.GetResult(), first);
  EXPECT_EQ(&sha1.GetResult(), &sha1.GetResult());
}

// The death test matches its expression against the child's stderr, so log text has to be written
// there.
class StderrChannel : public LogSystem::ILogChannel {
 public:
  void Write(LogSystem::LogLevel::T, const char* text, size_t length) override {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
  }
};

TEST(Sha1DeathTest, InputAfterResultEndsInAssertionReport) {
  // The statement runs in a child process, so the channel and hook added to the global lists do
  // not reach other tests.
  EXPECT_EXIT(
      {
        LogSystem::g_logChannels.push_back(boost::make_shared<StderrChannel>());
        LogSystem::g_logHooks.push_back(&LogSystem::ExitOnCritical);
        Sha1 sha1;
        sha1.ProcessBytes("abc", 3);
        sha1.GetResult();
        sha1.ProcessBytes("d", 1);
      },
      // -42 where the system keeps the whole exit code (Windows), 214 on POSIX.
      [](int status) {
        return ::testing::ExitedWithCode(-42)(status) || ::testing::ExitedWithCode(214)(status);
      },
      "Unspecified error. Please show it to programmers!. ASSERT: result.empty\\(\\)");
}

}  // namespace
