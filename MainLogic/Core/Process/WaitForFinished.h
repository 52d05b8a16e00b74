// Waiting until executable files are no longer held by running processes.
//
// A file counts as held while opening it for appending is refused because it
// is in use (on Windows the case for as long as a process runs from that
// image; ETXTBSY or EBUSY on POSIX) or while it is the image of a running
// process by the system's own account (Linux). An open refused for any other
// reason (permissions, a directory) does not go away by waiting: the file
// then counts as free, with a Warning line naming the error, and the steps
// that use the file report what is wrong with it. The wait tests the files in
// passes and waits up to half a second between passes. Between passes it
// waits on the processes that run the held file and wakes the moment one of
// them ends; where there are none to be found or watched, it sleeps the half
// second. A whole half second counts as such, whatever the clock says; a wait
// that an end cut short counts as the time it took.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/system/error_code.hpp>

#include "MainLogic/Core/SystemError.h"

namespace Process {

// The arguments of WaitForFinished.
struct WaitParams {
  using FileRange = boost::iterator_range<const boost::filesystem::path*>;

  // Watches the one path `file`, without a time limit, with a missing file
  // being an error. The path is referred to, not copied: it must outlive the
  // wait.
  explicit WaitParams(const boost::filesystem::path& file);
  explicit WaitParams(boost::filesystem::path&& file) = delete;

  // Watches the paths [first, end), in this order, with the other members as
  // above. The paths must outlive the wait.
  WaitParams(const boost::filesystem::path* first, const boost::filesystem::path* end);

  // The executable files to watch, in the order in which they are tested.
  FileRange files;
  // The total time the wait may sleep before it gives up; positive infinity
  // waits without end.
  boost::posix_time::time_duration timeLimit;
  // False: a missing file is an error (NotExistsExcp). True: a missing file
  // counts as finished (NotExistsIgnore).
  bool ignoreMissing;
};

// The policy under which a missing file is an error.
struct NotExistsExcp {
  // Throws Process::FileWaitAccess "File %s doesn't exist" with `file`, the
  // reason code launcher-missing and `file` as its subject path.
  [[noreturn]] static void FileNotExists(const boost::filesystem::path& file);
};

// The policy under which a missing file counts as finished.
struct NotExistsIgnore {
  // Does nothing: the wait goes on with the next path.
  static void FileNotExists(const boost::filesystem::path& file);
};

// The time-out report of the wait under `Policy`.
template <class Policy>
struct ExcptRpt {
  // Throws Process::FileWaitAccess "Process %s is still in memory more than
  // %s seconds: %s" with `file`, `timeLimit` in its hours:minutes:seconds
  // text (00:00:30 for 30 seconds) and `error` in its braced text form, the
  // reason code launcher-still-running and `file` as its subject path.
  [[noreturn]] static void Fail(const boost::filesystem::path& file,
                                const boost::posix_time::time_duration& timeLimit,
                                const boost::system::error_code& error);
};

extern template struct ExcptRpt<NotExistsExcp>;
extern template struct ExcptRpt<NotExistsIgnore>;

// Returns when none of `params.files` is held any more (under
// NotExistsIgnore, also when they are missing). Logs "Start waiting for
// processes to finish: %s" and, on success, "There is no processes %s in
// memory" at Message, with the path list "{ "path" | "path" }". Throws
// Process::FileWaitAccess for a missing file under NotExistsExcp and when
// the time limit is used up; an error of the file status query other than a
// missing file propagates unchanged. Blocks the calling thread.
void WaitForFinished(const WaitParams& params);

// Waits until the process numbered `pid` has ended, for at most
// `timeLimit`, and returns the time it waited. A launcher run by an
// interpreter (a script with a "#!" line) holds no executable of its own,
// so its process is waited for by number. With `startMark`
// (Platform::ProcessStartMark of the process that was meant), a process
// now numbered `pid` that started at another moment is not the one meant,
// which has then ended. Logs "Waiting for the launcher process %s to end"
// and "The launcher process %s has ended" at Message; a process that can't
// be watched is a Warning line, and the wait returns at once. Throws
// Process::FileWaitAccess "The launcher process %s is still running after
// %s seconds", with the reason code launcher-still-running,
// when the limit is used up.
boost::posix_time::time_duration WaitForProcessEnd(
    std::int64_t pid, const boost::posix_time::time_duration& timeLimit,
    std::optional<std::uint64_t> startMark = std::nullopt);

namespace Detail {

// Sleeps for the given duration.
using Sleeper = boost::function<void(const boost::posix_time::time_duration&)>;

// WaitForFinished with `sleep` in place of the wait between passes (which
// is then always a whole half second), so that a test can count the polls
// and act between them.
void WaitForFinished(const WaitParams& params, const Sleeper& sleep);

}  // namespace Detail

}  // namespace Process
