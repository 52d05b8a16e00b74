#!/usr/bin/env bash
# Builds the OS layer and its tests for 64-bit Windows with mingw-w64 and runs
# them under Wine. Exits non-zero when the build or any test fails.
#   scripts/windows-tests.sh [build directory, default build-win]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-win"}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

phase() { echo "== $1 (${SECONDS}s so far)"; }

phase "packages"
"$root/scripts/install-deps.sh" --windows

phase "build"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DWATCHDOG_PLATFORM_ONLY=ON
cmake --build "$build" -j2

phase "Wine prefix and server"
# A Wine prefix of the build's own, no display, no Mono/Gecko installers, no
# crash dialog (winedbg would let a crashed test exit with 0).
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

# One persistent server for the whole run (else every test pays for a server
# start). Its output goes to /dev/null: a server that inherits the caller's
# pipes keeps them open and a CI job never ends.
wineserver -p >/dev/null 2>&1 </dev/null
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 </dev/null

phase "tests"
status=0
ctest --test-dir "$build" --output-on-failure -j2 || status=$?
phase "done"
exit "$status"
