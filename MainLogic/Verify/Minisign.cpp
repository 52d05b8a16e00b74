/*
 * Reads minisign public keys and signature files, and checks a message against them. Both parsers
 * split the text into lines, decode base64 of an exact length and cut the bytes into fields, so
 * the verifier gets fields of known size from them. The verifier picks a key by its id, checks the
 * signature of the message, then the one that covers the trusted comment. Malformed text and
 * failed checks reach the caller as VerificationError.
 */
#include "MainLogic/Verify/Minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "MainLogic/Core/Log.h"
#include "MainLogic/Verify/CryptoLibrary.h"
#include "MainLogic/Verify/Digest.h"

using LogSystem::MakeFormat;

namespace Verify {

VerificationError::~VerificationError() noexcept = default;

namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr const char* kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix: ParseSignature cuts off exactly this length, and
// what remains must be the signed text byte for byte.
constexpr const char* kTrusted = "trusted comment: ";

// A text shorter than the prefix compares unequal rather than throwing, since position 0 is valid
// even in an empty string.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The lines of `text` without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A line end at the very end of the text adds no empty line, but blank lines in between are
  // kept: "a\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The bytes of the base64 text `text`; nothing when it is not base64 of
// exactly `size` bytes.
bool DecodeBase64(const std::string& text, std::size_t size, std::string* bytes) {
  // Bounds the length before it is narrowed to int below. For 74 bytes the limit is 4 * (24 + 1) =
  // 100 characters.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4 * (size / 3 + 1)) return false;
  // EVP_DecodeBlock ignores blanks around the text, so they have to be refused here.
  if (text.find_first_of(" \t") != std::string::npos) return false;
  StartCryptoLibrary();
  std::string decoded(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return false;
  // The library counts the bytes the padding stands for as decoded.
  const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
  // For a text of nothing but "=", find_last_not_of gives npos and the subtraction wraps round to
  // the whole length, which is above 2.
  if (padding > 2 || static_cast<std::size_t>(length) < padding) return false;
  // A 64-byte signature is 88 characters with two "=": 66 bytes decoded, less 2, gives 64.
  decoded.resize(static_cast<std::size_t>(length) - padding);
  if (decoded.size() != size) return false;
  *bytes = std::move(decoded);
  return true;
}

// Returns false when the signature does not match; throws only when the check can't be set up.
bool VerifyEd25519(const std::string& key, const std::string& signature,
                   const std::string& message) {
  StartCryptoLibrary();
  struct FreeKey {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
  };
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  const std::unique_ptr<EVP_PKEY, FreeKey> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!pkey || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    BOOST_THROW_EXCEPTION(
        VerificationError("The cryptography library failed to start an Ed25519 check"));
  }
  // Ed25519 has no incremental form in OpenSSL, so the whole message goes in at once. Errors are
  // reported as 0 or a negative value, hence the comparison with 1.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::vector<PublicKey> ParsePublicKeys(const std::string& text, const std::string& origin) {
  std::vector<PublicKey> keys;
  std::size_t number = 0;
  for (const std::string& line : Lines(text)) {
    // Counted before the skip, so that the number in the error is the line's place in the text,
    // comments included.
    ++number;
    if (line.empty() || StartsWith(line, kUntrusted) || StartsWith(line, "#")) continue;
    std::string bytes;
    if (!DecodeBase64(line, 2 + kKeyIdSize + kKeySize, &bytes) || bytes.compare(0, 2, "Ed") != 0) {
      BOOST_THROW_EXCEPTION(VerificationError(
          MakeFormat("Line %s of %s is not an Ed25519 public key of minisign") % number % origin));
    }
    keys.push_back({bytes.substr(2, kKeyIdSize), bytes.substr(2 + kKeyIdSize)});
  }
  return keys;
}

Signature ParseSignature(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  // Leaves by throwing, so the code after each failed check below does not run; the indexing of
  // `lines` and the cutting of `bytes` rely on that.
  const auto malformed = [](const char* why) {
    BOOST_THROW_EXCEPTION(
        VerificationError(MakeFormat("The signature is not a signature of minisign: %s") % why));
  };
  if (lines.size() < 4) malformed("it has fewer than four lines");
  if (!StartsWith(lines[0], kUntrusted)) malformed("its first line is not an untrusted comment");
  std::string bytes;
  if (!DecodeBase64(lines[1], 2 + kKeyIdSize + kSignatureSize, &bytes))
    malformed("its second line is not a signature");
  Signature signature;
  const std::string algorithm = bytes.substr(0, 2);
  if (algorithm == "ED") {
    signature.preHashed = true;
  } else if (algorithm != "Ed") {
    malformed("its algorithm is neither Ed nor ED");
  }
  signature.keyId = bytes.substr(2, kKeyIdSize);
  signature.signature = bytes.substr(2 + kKeyIdSize);
  if (!StartsWith(lines[2], kTrusted)) malformed("its third line is not a trusted comment");
  signature.trustedComment = lines[2].substr(std::char_traits<char>::length(kTrusted));
  if (!DecodeBase64(lines[3], kSignatureSize, &signature.globalSignature))
    malformed("its fourth line is not a global signature");
  // Empty lines after the fourth are tolerated.
  for (std::size_t extra = 4; extra < lines.size(); ++extra) {
    if (!lines[extra].empty()) malformed("it has more than four lines");
  }
  return signature;
}

// The result refers into `keys`, which must outlive it.
const PublicKey& VerifySignature(const std::string& message, const Signature& signature,
                                 const std::vector<PublicKey>& keys) {
  // The first key with the id decides; a later one with the same id is not tried.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& candidate) {
    return candidate.keyId == signature.keyId;
  });
  if (key == keys.end()) {
    BOOST_THROW_EXCEPTION(VerificationError(
        MakeFormat("The signature was made with the key %s, which is not trusted") %
        KeyIdText(signature.keyId)));
  }
  const std::string signedBytes =
      signature.preHashed ? DigestOf(Digest::Algorithm::Blake2b512, message) : message;
  if (!VerifyEd25519(key->key, signature.signature, signedBytes)) {
    BOOST_THROW_EXCEPTION(
        VerificationError(MakeFormat("The signature of the key %s does not match the signed file") %
                          KeyIdText(signature.keyId)));
  }
  if (!VerifyEd25519(key->key, signature.globalSignature,
                     signature.signature + signature.trustedComment)) {
    BOOST_THROW_EXCEPTION(VerificationError(
        MakeFormat("The trusted comment of the signature of the key %s is not the one that was "
                   "signed") %
        KeyIdText(signature.keyId)));
  }
  return *key;
}

std::string KeyIdText(const std::string& keyId) {
  std::string reversed(keyId.rbegin(), keyId.rend());
  std::string text = HexText(reversed);
  // Changes only a to f, independent of the locale: the id bytes 01 02 03 04 05 06 07 AB read
  // AB07060504030201.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

}  // namespace Verify
