// Ed25519 signatures in the file formats of the `minisign` tool, so that a
// publisher signs with `minisign -Sm <file>` and hands us only the public
// key it printed. The signature checks themselves are the cryptography
// library's (OpenSSL's libcrypto).
//
// A public key is the line after an "untrusted comment:" line: the base64
// text of "Ed", an 8-byte key id and the 32-byte Ed25519 key.
//
// A signature file has four lines: an "untrusted comment:" line; the base64
// text of the algorithm ("Ed": the signature is over the file itself; "ED":
// over the file's BLAKE2b-512 digest), the signer's key id and the 64-byte
// signature; a "trusted comment: " line; the base64 text of the global
// signature, over the 64-byte signature followed by the trusted comment's
// text, which binds the comment to the file's signature.
#pragma once

#include <string>
#include <vector>

#include "MainLogic/Core/Exceptions.h"

namespace Verify {

// A key, a signature or a document that does not read or does not verify;
// what() says which and why in one line.
WATCHDOG_DECLARE_EXCEPTION(VerificationError, PatchSystem::PatchSystemError);

struct PublicKey {
  std::string keyId;  // 8 bytes
  std::string key;    // 32 bytes
};

// The keys of `text`: every line that is not empty and not a comment
// ("untrusted comment:" or "#") is one key; LF or CR LF line ends. Throws
// VerificationError naming the line that is not a key. `origin` names
// where the text came from in messages.
std::vector<PublicKey> ParsePublicKeys(const std::string& text, const std::string& origin);

struct Signature {
  bool preHashed = false;  // "ED": over the BLAKE2b-512 digest of the message
  std::string keyId;       // 8 bytes
  std::string signature;   // 64 bytes
  std::string trustedComment;
  std::string globalSignature;  // 64 bytes
};

// The signature file's text (LF or CR LF line ends). Throws
// VerificationError when it is not one.
Signature ParseSignature(const std::string& text);

// Checks that `signature` signs `message` with one of `keys` and that its
// trusted comment is the one that was signed with it. Returns the key that
// signed. Throws VerificationError: no key of that id is trusted, the
// signature does not match the message, or the trusted comment was changed.
const PublicKey& VerifySignature(const std::string& message, const Signature& signature,
                                 const std::vector<PublicKey>& keys);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, the
// last byte first.
std::string KeyIdText(const std::string& keyId);

}  // namespace Verify
