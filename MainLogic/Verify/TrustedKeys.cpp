/*
 * Gathers the public keys in a fixed order: the built-in ones first, then those of the file in the
 * program folder. Both texts go through ParsePublicKeys, and `sources` gains a name only for a
 * place that gave keys.
 */
#include "MainLogic/Verify/TrustedKeys.h"

#include <algorithm>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Log.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

#ifndef WATCHDOG_TRUSTED_KEYS
#define WATCHDOG_TRUSTED_KEYS ""
#endif

namespace Verify {

std::vector<PublicKey> BuiltInKeys() {
  // The build names them separated by ";".
  std::string text = WATCHDOG_TRUSTED_KEYS;
  // ParsePublicKeys gets the same one-key-a-line form as from the file: "A;B" becomes the lines
  // "A" and "B".
  std::replace(text.begin(), text.end(), ';', '\n');
  return ParsePublicKeys(text, "the keys built into the program");
}

TrustedKeys LoadTrustedKeys(const fs::path& programFolder) {
  TrustedKeys trusted;
  trusted.keys = BuiltInKeys();
  if (!trusted.keys.empty()) trusted.sources.emplace_back("built in");
  const fs::path file = programFolder / kTrustedKeysFile;
  boost::system::error_code error;
  // The status is that of the name itself, so a link whose target is gone still counts as present.
  if (!fs::exists(fs::symlink_status(file, error))) return trusted;
  const std::optional<std::string> text = FileStreams::ReadDocument(file);
  if (!text) {
    BOOST_THROW_EXCEPTION(
        VerificationError(MakeFormat("The trusted keys %s can't be read") % file));
  }
  const std::vector<PublicKey> keys = ParsePublicKeys(*text, file.string());
  // A file without keys stops the load, even when built-in keys were found.
  if (keys.empty()) {
    BOOST_THROW_EXCEPTION(VerificationError(MakeFormat("The trusted keys %s hold no key") % file));
  }
  trusted.keys.insert(trusted.keys.end(), keys.begin(), keys.end());
  trusted.sources.push_back(file.string());
  return trusted;
}

}  // namespace Verify
