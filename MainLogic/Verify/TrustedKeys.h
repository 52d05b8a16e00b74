// The public keys an installation trusts to sign its updates.
//
// Trust comes from the installation, never from the update: the file
// "trusted-keys" in the watchdog's own folder (one or more public keys as
// `minisign -G` writes them in its ".pub" file, shipped with the launcher;
// an update may replace it like any other file, which is how keys rotate)
// and the keys built into the program (the CMake option
// WATCHDOG_TRUSTED_KEYS). Nothing in a staging directory or in the
// hand-over document adds a key or turns the check off.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Verify/Minisign.h"

namespace Verify {

constexpr const char* kTrustedKeysFile = "trusted-keys";

struct TrustedKeys {
  std::vector<PublicKey> keys;
  // Where they came from, for the log: the file, "built in".
  std::vector<std::string> sources;
};

// The keys built into the program and those of "trusted-keys" in
// `programFolder`, when that file exists. A file that exists but can't be
// read or holds a line that is not a key throws Verify::VerificationError:
// an installation that means to trust a key never falls back to trusting
// none.
TrustedKeys LoadTrustedKeys(const boost::filesystem::path& programFolder);

// The keys built into the program; none unless the build named some.
std::vector<PublicKey> BuiltInKeys();

}  // namespace Verify
