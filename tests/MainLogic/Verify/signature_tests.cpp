// minisign's keys and signatures, as the tool makes them.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MainLogic/Verify/Minisign.h"
#include "support/SignedUpdate.h"
#include "support/TempDir.h"

namespace {

// Checks every kind of signature of one set against the manifest: those that
// must pass, and those that must fail with their reason.
void CheckSignatures(const TestSupport::Signatures& made) {
  const std::vector<Verify::PublicKey> publisher =
      Verify::ParsePublicKeys(made.publisherKey, "publisher");
  ASSERT_EQ(publisher.size(), 1u);
  const std::string manifest = TestSupport::kSignedManifest;
  struct Row {
    const char* name;
    std::string message;
    std::string signature;
    // Otherwise a part of the error text that must appear.
    std::string failure;  // empty: it verifies
  };
  // Each failing row changes one thing against a passing one. In minisign a second signature
  // covers the trusted comment, so editing that comment has to fail although the manifest is
  // unchanged. The legacy row adds a single space, enough to break the match.
  const Row rows[] = {
      {"pre-hashed", manifest, made.publisher, ""},
      {"legacy", manifest, made.publisherLegacy, ""},
      {"with CR LF line ends", manifest,
       [&] {
         std::string crlf;
         for (const char c : made.publisher)
           crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       ""},
      {"another key", manifest, made.other, "which is not trusted"},
      {"a changed manifest", manifest + "delete more\n", made.publisher, "does not match"},
      {"a changed manifest, legacy", manifest + " ", made.publisherLegacy, "does not match"},
      {"an edited trusted comment", manifest, TestSupport::WithEditedTrustedComment(made.publisher),
       "trusted comment"},
      {"an edited trusted comment, legacy", manifest,
       TestSupport::WithEditedTrustedComment(made.publisherLegacy), "trusted comment"},
      {"not a signature", manifest, "untrusted comment: x\nhello\n", "not a signature"},
      {"a public key instead", manifest, made.publisherKey, "not a signature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // Parsing sits inside the try as well, so a malformed signature and one that does not match
      // are both caught below.
      const Verify::PublicKey& key =
          Verify::VerifySignature(row.message, Verify::ParseSignature(row.signature), publisher);
      // A row that expected a failure but verified is reported here, because its failure text is
      // not empty.
      EXPECT_EQ(row.failure, "") << "verified";
      EXPECT_EQ(key.keyId, publisher.front().keyId);
    } catch (const Verify::VerificationError& error) {
      // Needed beside the search below: find("") returns 0, so a row that should have verified
      // would otherwise pass with any error.
      EXPECT_NE(row.failure, "") << error.what();
      EXPECT_NE(std::string(error.what()).find(row.failure), std::string::npos) << error.what();
    }
  }
  // Both keys trusted: the other key's signature verifies too.
  std::vector<Verify::PublicKey> both = publisher;
  // The other key goes second, so verification has to pick the key that belongs to the signature
  // and not just try the first.
  both.push_back(Verify::ParsePublicKeys(made.otherKey, "other").front());
  EXPECT_NO_THROW(Verify::VerifySignature(manifest, Verify::ParseSignature(made.other), both));
}

TEST(Minisign, SignaturesTheToolMadeVerifyAndTamperedOnesDoNot) {
  CheckSignatures(TestSupport::RecordedSignatures());
}

TEST(Minisign, SignaturesTheInstalledToolMakesNowVerifyAndTamperedOnesDoNot) {
  if (!TestSupport::MinisignInstalled()) GTEST_SKIP() << "minisign is not installed here";
  TestSupport::TempDir dir;
  // The same table runs on signatures made during the test, so a tool whose output differs from
  // the recorded set shows up here.
  CheckSignatures(TestSupport::SignaturesOfTheTool(dir.path()));
}

TEST(Minisign, AKeyFileHoldsKeysCommentsAndBlankLines) {
  // CR LF and LF line ends are mixed in one text, and the keys must come back in the order they
  // are written.
  const std::string both =
      std::string(TestSupport::kPublisherKey) + "\r\n# rotated in 2026\n" + TestSupport::kOtherKey;
  const std::vector<Verify::PublicKey> keys = Verify::ParsePublicKeys(both, "keys");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(Verify::KeyIdText(keys[0].keyId), "CA894741EAD26144");
  EXPECT_EQ(Verify::KeyIdText(keys[1].keyId), "DD3CD58E0B8735D7");
  // A minisign public key is 42 bytes, or 56 base64 characters. The first text has 32; the third
  // has the full 56, so a check of the length alone would let it through.
  for (const std::string bad : {"RWREYdLqQUeJyvlfiy0nGN4qiIjkWeSQ", "not base64 at all!",
                                "RUREYdLqQUeJyna7tO8UZWqjEBvH3NohivbjVYG9MgKx5ypnRzTPhzbk"}) {
    SCOPED_TRACE(bad);
    try {
      Verify::ParsePublicKeys(std::string("untrusted comment: x\n") + bad + "\n", "keys");
      ADD_FAILURE() << "read";
    } catch (const Verify::VerificationError& error) {
      EXPECT_NE(std::string(error.what()).find("Line 2 of keys"), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
