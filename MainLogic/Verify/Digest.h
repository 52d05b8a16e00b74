// The digests an update's check needs, computed by the system's
// cryptography library (OpenSSL's libcrypto), never by code of our own:
// SHA-256 of each staged file, and BLAKE2b-512 of a signed document (the
// message of a pre-hashed signature).
#pragma once

#include <array>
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

  // Ends the digest and returns its bytes (32 or 64). Once only, unless
  // Restart starts another.
  std::string Finish();

  // The same into `bytes`, without an allocation; returns how many of them
  // the digest filled (32 or 64).
  using Bytes = std::array<unsigned char, 64>;
  std::size_t FinishInto(Bytes* bytes);

  // Starts a new digest of the same algorithm on the same context, finished
  // or not: a check of many files needs one context, not one a file.
  void Restart();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` in one go.
std::string DigestOf(Digest::Algorithm algorithm, const std::string& bytes);

// `bytes` as lower-case hexadecimal digits, two per byte, high half first.
std::string HexText(const std::string& bytes);

// The same for the `size` bytes at `bytes`, into `digits` (2 * `size` of
// them, no terminating NUL).
void HexDigits(const unsigned char* bytes, std::size_t size, char* digits);

}  // namespace Verify
