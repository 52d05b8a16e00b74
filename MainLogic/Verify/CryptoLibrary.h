// libcrypto as the update check uses it.
#pragma once

namespace Verify {

// Starts libcrypto once per process, before its first use, without reading
// a configuration file: the check needs only the library's built-in SHA-256,
// BLAKE2b and Ed25519, and a configuration file is both a millisecond of
// every run and a way for whoever can write it (a system folder on Linux,
// the library's configured folder on Windows) to load other code into the
// watchdog. Safe to call from any thread, any number of times. A failure
// to start shows in the library call that follows, which reports it.
void StartCryptoLibrary();

}  // namespace Verify
