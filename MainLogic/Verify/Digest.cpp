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
  bool finished = false;
};

namespace {

[[noreturn]] void LibraryFailed(const char* what) {
  BOOST_THROW_EXCEPTION(PatchSystem::PatchSystemError(
      LogSystem::MakeFormat("The cryptography library failed to %s") % what));
}

}  // namespace

Digest::Digest(Algorithm algorithm) : state_(new State) {
  StartCryptoLibrary();
  state_->context.reset(EVP_MD_CTX_new());
  // The library picks the fastest code the processor allows (the SHA
  // instructions where there are any).
  const EVP_MD* const md = algorithm == Algorithm::Sha256 ? EVP_sha256() : EVP_blake2b512();
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), md, nullptr) != 1) {
    LibraryFailed("start a digest");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(const void* data, std::size_t size) {
  LOG_ASSERT(!state_->finished);
  if (size != 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1) {
    LibraryFailed("compute a digest");
  }
}

std::string Digest::Finish() {
  LOG_ASSERT(!state_->finished);
  state_->finished = true;
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), bytes, &size) != 1) {
    LibraryFailed("finish a digest");
  }
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

std::string DigestOf(Digest::Algorithm algorithm, const std::string& bytes) {
  Digest digest(algorithm);
  digest.Update(bytes.data(), bytes.size());
  return digest.Finish();
}

std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0x0f];
  }
  return text;
}

}  // namespace Verify
