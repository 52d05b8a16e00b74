// Moving and deleting files that another process may hold for a moment.
//
// On Windows a virus scanner, the search indexer or a backup program may keep
// a file of the installation open while the update replaces or deletes it;
// the rename or deletion then fails although it would succeed a moment
// later. Such failures (Platform::IsTransientFileError) are tried again with
// a growing pause, for at most about ten seconds per file, before they fail
// as they would have at once. Any other failure fails at once. On POSIX no
// error is transient, so these are the plain operations there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace TransientRetry {

using Milliseconds = std::chrono::milliseconds;

// The back-off: the pause doubles from `firstDelay` up to `maxDelay`, and all
// pauses for one file together take at most `budget`.
struct Policy {
  Milliseconds firstDelay{50};
  Milliseconds maxDelay{1000};
  Milliseconds budget{10000};
};

// The pause before the next attempt, after `failures` (1 or more) failed
// attempts and `waited` already spent in pauses for the same file; nothing
// when the budget is spent. The last pause is shortened so that the pauses
// never add up to more than the budget. Pure: the same arguments give the
// same answer.
std::optional<Milliseconds> NextDelay(const Policy& policy, int failures, Milliseconds waited);

// True for a system-category error that Platform::IsTransientFileError calls
// transient; false for everything else (a clear code included).
bool IsTransient(const boost::system::error_code& error);

// What Run needs besides the operation. Empty functions mean the real ones:
// IsTransient, and sleeping the calling thread.
struct Options {
  Policy policy;
  std::function<bool(const boost::system::error_code&)> isTransient;
  std::function<void(Milliseconds)> sleep;
};

// Runs `attempt`, an operation on `file` that reports its failure in its
// error code argument, until it succeeds, fails with an error that is not
// transient, or the policy's budget is spent; pauses between attempts as
// NextDelay says. The first transient failure writes one Warning line
// "%s is held by another process (%s); trying again for up to %d ms" with
// `file` and the error. Returns the error of the last attempt (clear on
// success). Throws what `attempt`, the log or `options` throw.
boost::system::error_code Run(const boost::filesystem::path& file,
                              const std::function<void(boost::system::error_code&)>& attempt,
                              const Options& options = Options());

// boost::filesystem::rename(from, to) through Run (for the file `to`, which
// is the one a scanner would hold; a held `from` gives the same errors and is
// tried again alike). Throws PatchSystem::IoError "Can't rename <from> to
// <to>: ..." with the last attempt's error (SystemFailure: `from` is its
// SubjectPathInfo, `to` its SecondPathInfo).
void Rename(const boost::filesystem::path& from, const boost::filesystem::path& to,
            const Options& options = Options());

// The same for a file moved out of the way of the update (set aside under
// `to`, a name of our own): here `from` is the one a scanner would hold, and
// the Warning names it.
void MoveAside(const boost::filesystem::path& from, const boost::filesystem::path& to,
               const Options& options = Options());

// boost::filesystem::remove_all(target) through Run; what was removed before
// a failed attempt stays removed. Throws PatchSystem::IoError "Can't remove
// <target>: ..." with the last attempt's error (SystemFailure).
void RemoveAll(const boost::filesystem::path& target, const Options& options = Options());

}  // namespace TransientRetry
