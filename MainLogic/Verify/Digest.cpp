/*
 * Computes SHA-256 and BLAKE2b-512 digests through libcrypto's EVP calls and writes bytes as
 * hexadecimal text. One context serves a Digest for its whole life: the constructor starts it,
 * Update feeds it, FinishInto ends it and Restart readies it for the next message. A library call
 * that fails here becomes an exception.
 */
#include "MainLogic/Verify/Digest.h"

#include <openssl/evp.h>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Verify/CryptoLibrary.h"

namespace Verify {

struct Digest::State {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context;
  const EVP_MD* md = nullptr;
  bool finished = false;
};

namespace {

[[noreturn]] void LibraryFailed(const char* what) {
  BOOST_THROW_EXCEPTION(PatchSystem::PatchSystemError(
      LogSystem::MakeFormat("The cryptography library failed to %s") % what));
}

}  // namespace

Digest::Digest(Algorithm algorithm) : state_(new State) {
  // Comes before any other libcrypto call, which could otherwise start the library with its
  // configuration file.
  StartCryptoLibrary();
  state_->context.reset(EVP_MD_CTX_new());
  // The library picks the fastest code the processor allows (the SHA
  // instructions where there are any).
  state_->md = algorithm == Algorithm::Sha256 ? EVP_sha256() : EVP_blake2b512();
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), state_->md, nullptr) != 1) {
    LibraryFailed("start a digest");
  }
}

void Digest::Restart() {
  if (EVP_DigestInit_ex(state_->context.get(), state_->md, nullptr) != 1) {
    LibraryFailed("start a digest");
  }
  state_->finished = false;
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from Digest has
// no state and may only be destroyed or assigned to.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(const void* data, std::size_t size) {
  LOG_ASSERT(!state_->finished);
  // An empty piece skips the library, so `data` may be null then.
  if (size != 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1) {
    LibraryFailed("compute a digest");
  }
}

std::size_t Digest::FinishInto(Bytes* bytes) {
  static_assert(EVP_MAX_MD_SIZE <= std::tuple_size<Bytes>::value, "a digest fits its bytes");
  LOG_ASSERT(!state_->finished);
  // Set before the library call: a digest whose end failed also counts as finished until Restart.
  state_->finished = true;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), bytes->data(), &size) != 1) {
    LibraryFailed("finish a digest");
  }
  return size;
}

std::string Digest::Finish() {
  Bytes bytes{};
  // Only the first `size` of the 64 bytes are digest: 32 for SHA-256.
  const std::size_t size = FinishInto(&bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), size);
}

std::string DigestOf(Digest::Algorithm algorithm, const std::string& bytes) {
  Digest digest(algorithm);
  digest.Update(bytes.data(), bytes.size());
  return digest.Finish();
}

void HexDigits(const unsigned char* bytes, std::size_t size, char* digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    // The byte 0xa7 becomes 'a', then '7'.
    digits[2 * i] = kDigits[bytes[i] >> 4];
    digits[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

std::string HexText(const std::string& bytes) {
  std::string text(bytes.size() * 2, '\0');
  HexDigits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &text[0]);
  return text;
}

}  // namespace Verify
