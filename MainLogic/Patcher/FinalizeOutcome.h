// What a failed finalize left the installation as. The finalize attaches it
// to the FinalizeError it throws, so that whoever reports the run (the log,
// the result the launcher reads at its next start) can say whether the
// installation was touched, without parsing messages.
#pragma once
#include <boost/exception/error_info.hpp>
#include <boost/exception/get_error_info.hpp>

namespace PatchSystem {

enum class FinalizeOutcome {
  // Refused before anything was touched: the record is missing or
  // unreadable, or the pre-flight found that the update can't be applied.
  RefusedUntouched,
  // A step failed after the first change, and every change was put back:
  // the installation is what it was before the run.
  RolledBack,
  // The installation holds part of the update. The staged directory and its
  // record are kept, so that running the finalize again completes it.
  PartlyApplied,
};

// The error information that carries the outcome. A FinalizeError without
// it is read as PartlyApplied, the only reading that never understates
// what may have changed.
using FinalizeOutcomeInfo = boost::error_info<struct FinalizeOutcomeTag, FinalizeOutcome>;

// The outcome attached to `error`, or PartlyApplied when none is.
template <class Error>
FinalizeOutcome OutcomeOf(const Error& error) {
  const FinalizeOutcome* outcome = boost::get_error_info<FinalizeOutcomeInfo>(error);
  return outcome ? *outcome : FinalizeOutcome::PartlyApplied;
}

}  // namespace PatchSystem
