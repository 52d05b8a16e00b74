/*
 * Translates reason codes to their names and back by searching one table in both directions, so
 * the name written for a code is the name recognised for it.
 */
#include "MainLogic/Core/ReasonCode.h"

#include <ostream>

namespace {

struct Named {
  ReasonCode code;
  const char* name;
};

constexpr Named kNames[] = {
    {ReasonCode::NoSpace, "no-space"},
    {ReasonCode::PermissionDenied, "permission-denied"},
    {ReasonCode::InUse, "in-use"},
    {ReasonCode::LockBusy, "lock-busy"},
    {ReasonCode::InvalidUpdate, "invalid-update"},
    {ReasonCode::LauncherStillRunning, "launcher-still-running"},
    {ReasonCode::LauncherMissing, "launcher-missing"},
    {ReasonCode::BadHandOver, "bad-hand-over"},
    {ReasonCode::Interrupted, "interrupted"},
    {ReasonCode::IoError, "io-error"},
};

}  // namespace

const char* ReasonCodeName(ReasonCode code) {
  for (const Named& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  // Reached only for a value without a table row; the caller still gets a valid string, never
  // null.
  return "io-error";
}

std::ostream& operator<<(std::ostream& out, ReasonCode code) { return out << ReasonCodeName(code); }

std::optional<ReasonCode> ReasonCodeFromName(const std::string& name) {
  for (const Named& entry : kNames) {
    // The match is exact: "in-use" gives InUse, while "In-Use" gives nothing.
    if (name == entry.name) return entry.code;
  }
  return std::nullopt;
}
