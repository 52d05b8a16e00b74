// The digests an update's check needs, computed by the system's
// cryptography library (OpenSSL's libcrypto), never by code of our own:
// SHA-256 of each staged file, and BLAKE2b-512 of a signed document (the
// message of a pre-hashed signature).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Verify {

// One running digest. Move-only.
class Digest {
 public:
  enum class Algorithm { Sha256, Blake2b512 };

  // Throws PatchSystem::PatchSystemError when the library can't start it.
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Feeds `size` bytes. Must not be called after Finish.
  void Update(const void* data, std::size_t size);

  // Ends the digest and returns its bytes (32 or 64). Once only.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` in one go.
std::string DigestOf(Digest::Algorithm algorithm, const std::string& bytes);

// `bytes` as lower-case hexadecimal digits, two per byte, high half first.
std::string HexText(const std::string& bytes);

}  // namespace Verify
