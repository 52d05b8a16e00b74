#include "MainLogic/Verify/CryptoLibrary.h"

#include <openssl/crypto.h>

namespace Verify {

void StartCryptoLibrary() {
  // The library runs its own initialisation once too; the static keeps
  // this call cheap after the first.
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  static_cast<void>(started);
}

}  // namespace Verify
