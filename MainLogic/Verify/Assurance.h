// How far the check of a staged update vouches for it.
#pragma once

namespace Verify {

enum class Assurance {
  // The manifest is signed by a trusted key and the update matches it.
  Signed,
  // No key is trusted; the update matches the manifest it carries, which
  // shows that nothing changed since it was staged, not who published it.
  IntegrityOnly,
  // No key is trusted and the update carries no manifest: nothing checked.
  Unchecked,
  // A run that resumed an interrupted one: the run that began the update
  // checked it before its first change.
  CheckedBefore,
};

// The name the run's result and the log give it: "signed",
// "integrity-only", "unchecked", "checked-before".
const char* AssuranceName(Assurance assurance);

}  // namespace Verify
