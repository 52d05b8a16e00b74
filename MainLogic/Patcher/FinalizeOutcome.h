// What a failed finalize left the installation as. The finalize attaches it
// to the FinalizeError it throws, so that whoever reports the run (the log,
// the result the launcher reads at its next start) can say whether the
// installation was touched, without parsing messages.
#pragma once
#include <boost/exception/error_info.hpp>
#include <boost/exception/get_error_info.hpp>

namespace PatchSystem {

enum class FinalizeOutcome {
  // Refused before anything was touched: the update can't apply as it
  // stands. The record is missing, does not read or names no destination,
  // or the pre-flight found that the update can't be applied whole. Trying
  // the same update again fails the same way.
  RefusedUntouched,
  // The machine failed before the first change (a disk error, no space, a
  // sync that failed, a file that could not be read): nothing was touched,
  // and nothing was wrong with the update, so a later attempt may succeed.
  FailedBeforeChange,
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
//
// The checks made before the first change attach RefusedUntouched to the
// errors by which they refuse an update; the finalize reads every other
// failure before the first change as FailedBeforeChange.
using FinalizeOutcomeInfo = boost::error_info<struct FinalizeOutcomeTag, FinalizeOutcome>;

// The outcome attached to `error`, or PartlyApplied when none is.
template <class Error>
FinalizeOutcome OutcomeOf(const Error& error) {
  const FinalizeOutcome* outcome = boost::get_error_info<FinalizeOutcomeInfo>(error);
  return outcome ? *outcome : FinalizeOutcome::PartlyApplied;
}

// True when `error` carries RefusedUntouched: a refusal of the update as
// it stands, not a failure of the machine.
template <class Error>
bool IsRefusal(const Error& error) {
  const FinalizeOutcome* outcome = boost::get_error_info<FinalizeOutcomeInfo>(error);
  return outcome != nullptr && *outcome == FinalizeOutcome::RefusedUntouched;
}

}  // namespace PatchSystem
