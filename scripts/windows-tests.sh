#!/usr/bin/env bash
# Builds the whole project for 64-bit Windows with mingw-w64 and runs every
# test under Wine. Exits non-zero when the build or any test fails.
#   scripts/windows-tests.sh [--platform-only] [build directory]
# The whole build takes Boost and QtCore from scripts/windows-deps.sh (found
# in its cache, or built there first: 6 to 18 minutes once). --platform-only
# builds the OS layer and its tests alone, a quick loop that needs neither;
# its default build directory is build-win-platform, else build-win.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
platform_only=OFF
if [[ ${1:-} == --platform-only ]]; then
  platform_only=ON
  shift
fi
default_build=$root/build-win
[[ $platform_only == ON ]] && default_build=$root/build-win-platform
build=${1:-$default_build}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
jobs=$(nproc)

phase() { echo "== $1 (${SECONDS}s so far)"; }

phase "packages"
"$root/scripts/install-deps.sh" --windows

config=(-DWATCHDOG_PLATFORM_ONLY=$platform_only)
if [[ $platform_only == OFF ]]; then
  phase "Boost and QtCore for Windows"
  prefix=$("$root/scripts/windows-deps.sh" | tail -n1)
  config+=(-DWATCHDOG_WINDOWS_PREFIX="$prefix")
  phase "libcrypto for Windows"
  crypto=$("$root/scripts/windows-crypto.sh" | tail -n1)
  config+=(-DWATCHDOG_WINDOWS_CRYPTO_PREFIX="$crypto")
fi

# Programs without debug information (the objects keep theirs): Wine reads
# a whole program at every start, and the tests start programs thousands of
# times and copy them into the installations they update. With it they are
# ten times their code's size, and each start took a second longer. The zip
# ships stripped programs either way. For a debugger, configure without it.
config+=(-DCMAKE_EXE_LINKER_FLAGS_RELWITHDEBINFO=-Wl,--strip-debug)

phase "build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${config[@]}" >/dev/null
cmake --build "$build" --parallel "$jobs"

phase "Wine prefix and server"
# A Wine prefix of the build's own, no display, no Mono/Gecko installers, no
# crash dialog (winedbg would let a crashed test exit with 0).
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
# A crash-safety round moves thousands of files, a minute's work under Wine
# (a second natively): a few rounds still kill the watchdog in every phase.
export CRASH_SAFETY_ROUNDS=${CRASH_SAFETY_ROUNDS:-4}
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

# One persistent server for the whole run (else every test pays for a server
# start), after any left behind by an interrupted run of this prefix. Its
# output goes to /dev/null: a server that inherits the caller's pipes keeps
# them open and a CI job never ends.
stop_wine
wineserver -p >/dev/null 2>&1 </dev/null
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 </dev/null
# The Windows the watchdog's users have (a new prefix reports Windows 7).
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine' /v Version /d win10 /f \
  >/dev/null 2>&1 </dev/null

phase "tests"
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 ||
  status=$?
"$root/scripts/skipped-tests.sh" "$build"
phase "done"
exit "$status"
