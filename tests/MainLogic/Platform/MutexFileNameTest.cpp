/*
 * Compares mutex file names with known SHA-256 digests, then checks the properties that callers
 * rely on for names of various shapes: the same name gives the same file, different names give
 * different files, and the result is a plain file name of fixed length.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "MainLogic/Platform/NamedMutex.h"

namespace {

struct DigestCase {
  const char* label;
  std::string input;
  const char* digest;
};

// The FIPS 180-2 examples, plus lengths around the 55/56 and 64 byte
// boundaries where the padding needs one block more.
TEST(MutexFileName, IsTheSha256DigestInLowerCaseHex) {
  // Padding adds one marker byte and an eight-byte length: 55 + 9 = 64 fills one block, while 56 +
  // 9 = 65 needs a second. Likewise 119 bytes fill two blocks and 120 need a third.
  const DigestCase cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"55 bytes", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 bytes", std::string(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 bytes", std::string(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"119 bytes", std::string(119, 'a'),
       "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {"120 bytes", std::string(120, 'a'),
       "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {"embedded zero byte", std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const DigestCase& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Platform::MutexFileName(row.input), row.digest);
  }
}

// The names differ in as little as one trailing character, the case of a letter or the kind of
// slash.
TEST(MutexFileName, IsDeterministicShortAndDistinct) {
  const std::string names[] = {
      "QtLockedFile mutex c:/users/me/temp/taviklauncherdbdab-1c2d-1-lockfile",
      "QtLockedFile mutex c:/users/me/temp/taviklauncherdbdab-1c2d-1-lockfile0",
      "QtLockedFile mutex c:/users/me/temp/taviklauncherdbdab-1c2d-1-lockfile63",
      "QtLockedFile mutex C:/users/me/temp/taviklauncherdbdab-1c2d-1-lockfile",
      "a/b",
      "a\\b",
      "\xc3\xa4",
      std::string(4096, 'x'),
  };
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // Shortened so that the 4096-character name does not flood a failure message.
    SCOPED_TRACE(name.substr(0, 80));
    const std::string fileName = Platform::MutexFileName(name);
    EXPECT_EQ(fileName, Platform::MutexFileName(name));
    // A digest of 32 bytes written as two hex digits each, however long the name is.
    EXPECT_EQ(fileName.size(), 64u);
    EXPECT_EQ(fileName.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false in second when the digest was already there.
    EXPECT_TRUE(seen.insert(fileName).second) << "two names share a file";
  }
}

}  // namespace
