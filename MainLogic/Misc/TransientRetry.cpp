/*
 * Repeats a file operation while its error counts as transient. Rename, MoveAside and RemoveAll
 * wrap a Boost call in a lambda and pass it to Run, which loops over attempt, error check and
 * pause, and they throw the error it hands back. NextDelay holds no state: Run keeps the failure
 * count and the time waited, and passes them in each time.
 */
#include "MainLogic/Misc/TransientRetry.h"

#include <algorithm>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/throw_exception.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/TransientFileError.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace TransientRetry {

std::optional<Milliseconds> NextDelay(const Policy& policy, int failures, Milliseconds waited) {
  const Milliseconds left = policy.budget - waited;
  if (failures < 1 || left <= Milliseconds::zero()) return std::nullopt;
  Milliseconds delay = policy.firstDelay;
  // Doubling stops at the cap, so no count of failures can overflow it.
  for (int i = 1; i < failures && delay < policy.maxDelay; ++i) delay *= 2;
  // With the default policy the pauses are 50, 100, 200, 400 and 800 ms, then eight of 1000 ms
  // (9550 in all), then the 450 ms left: 14 pauses, so at most 15 attempts.
  delay = std::min({delay, policy.maxDelay, left});
  // A zero pause would never use up the budget, and Run would loop without end on a lasting error.
  if (delay <= Milliseconds::zero()) return std::nullopt;
  return delay;
}

bool IsTransient(const boost::system::error_code& error) {
  // The number is a system code only in this category; in another one the same value may mean
  // something else.
  return error && error.category() == boost::system::system_category() &&
         Platform::IsTransientFileError(error.value());
}

boost::system::error_code Run(const fs::path& file,
                              const std::function<void(boost::system::error_code&)>& attempt,
                              const Options& options) {
  const auto isTransient = [&](const boost::system::error_code& error) {
    return options.isTransient ? options.isTransient(error) : IsTransient(error);
  };
  boost::system::error_code error;
  Milliseconds waited{0};
  for (int failures = 1;; ++failures) {
    // An error left from the previous attempt must not be taken for this one's result.
    error.clear();
    attempt(error);
    if (!error || !isTransient(error)) return error;
    const std::optional<Milliseconds> delay = NextDelay(options.policy, failures, waited);
    if (!delay) return error;
    if (failures == 1) {
      LOG_MSG(Warning,
              MakeFormat("%s is held by another process (%s); trying again for up to %d ms") %
                  file % LogSystem::ErrorCodeText(error) % options.policy.budget.count());
    }
    if (options.sleep) {
      options.sleep(*delay);
    } else {
      std::this_thread::sleep_for(*delay);
    }
    // Counts the pauses asked for, not the time the attempts take, so the budget does not bound
    // the whole call.
    waited += *delay;
  }
}

void Rename(const fs::path& from, const fs::path& to, const Options& options) {
  const boost::system::error_code error = Run(
      to, [&](boost::system::error_code& e) { fs::rename(from, to, e); }, options);
  if (error) BOOST_THROW_EXCEPTION(SystemFailure("rename", from, to, error));
}

void MoveAside(const fs::path& from, const fs::path& to, const Options& options) {
  const boost::system::error_code error = Run(
      from, [&](boost::system::error_code& e) { fs::rename(from, to, e); }, options);
  if (error) BOOST_THROW_EXCEPTION(SystemFailure("rename", from, to, error));
}

void RemoveAll(const fs::path& target, const Options& options) {
  const boost::system::error_code error = Run(
      target, [&](boost::system::error_code& e) { fs::remove_all(target, e); }, options);
  if (error) BOOST_THROW_EXCEPTION(SystemFailure("remove", target, error));
}

}  // namespace TransientRetry
