#!/usr/bin/env bash
# Prints every test that skipped itself in the last ctest run of a build
# directory, with the reason it gave: ctest lists skipped tests by name only,
# even with --output-on-failure.
#   scripts/skipped-tests.sh <build directory>
set -euo pipefail
log=${1:?build directory}/Testing/Temporary/LastTest.log
[[ -f $log ]] || exit 0
# A GoogleTest skip prints "<file>:<line>: Skipped", its message, then
# "[  SKIPPED ] <test>"; Wine's output ends lines with CR LF.
tr -d '\r' <"$log" | awk '
  / Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
  /: Skipped$/ { reason = ""; collecting = 1; next }
  collecting && /^\[  SKIPPED \]/ {
    collecting = 0
    lines[++count] = "  " name ": " (reason == "" ? "(no reason given)" : reason)
    next
  }
  collecting { reason = reason (reason == "" ? "" : " ") $0 }
  END {
    if (count == 0) exit
    print "Skipped tests and their reasons (" count "):"
    for (i = 1; i <= count; ++i) print lines[i]
  }'
