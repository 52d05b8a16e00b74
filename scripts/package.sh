#!/usr/bin/env bash
# Builds the packages with CPack into <build-dir>/packages and checks each.
#   scripts/package.sh [build-dir]        (default build/, as scripts/test.sh leaves it)
# Linux build: launcher-watchdog and launcher-watchdog-dev (.deb). Both are
# installed with dpkg -i; the installed watchdog and watchdog-handover take a
# script launcher through a whole update, and the example launcher builds
# against the installed kit and applies its update; then both packages are
# removed again (unless they were installed before).
# Windows build (a build directory configured with the mingw-w64 toolchain
# file): the zip, checked with scripts/check-zip.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f $build/CPackConfig.cmake ]] || { echo "package: configure $build first" >&2; exit 1; }
cmake --build "$build" --parallel "$(nproc)" --target watchdog watchdog-handover launcher_kit
rm -rf "$build/packages"

if grep -q '^CMAKE_SYSTEM_NAME:.*=Windows' "$build/CMakeCache.txt" ||
   grep -q 'CPACK_GENERATOR "ZIP"' "$build/CPackConfig.cmake"; then
  (cd "$build" && cpack -G ZIP)
  exec scripts/check-zip.sh "$build"/packages/launcher-watchdog-*-win64.zip
fi

(cd "$build" && cpack -G DEB)
runtime=$(ls "$build"/packages/launcher-watchdog_*.deb)
dev=$(ls "$build"/packages/launcher-watchdog-dev_*.deb)
prefix=/opt/launcher-watchdog

fail() { echo "package: $*" >&2; exit 1; }

# What each package holds and needs.
check_contents() {
  local deb=$1; shift
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "$@"; do
    grep -qx "\./${f#/}" <<<"$listing" || fail "$(basename "$deb") lacks $f"
  done
}
check_contents "$runtime" $prefix/bin/watchdog $prefix/bin/watchdog-handover \
  $prefix/share/doc/watchdog/README.md $prefix/share/doc/watchdog/docs/stdin-document.md
check_contents "$dev" $prefix/lib/liblauncher_kit.a $prefix/lib/libmainlogic.a \
  $prefix/lib/libplatform.a $prefix/lib/libwatchdog_info.a \
  $prefix/include/watchdog/tools/launcher_kit/LauncherKit.h \
  $prefix/include/watchdog/MainLogic/Core/Process/Process.h \
  $prefix/lib/cmake/watchdog/watchdogConfig.cmake $prefix/lib/cmake/watchdog/watchdogConfigVersion.cmake \
  $prefix/lib/cmake/watchdog/watchdogTargets.cmake
if dpkg-deb -c "$runtime" | awk '{print $6}' | grep -q '\.a$\|/include/'; then
  fail "$(basename "$runtime") carries development files"
fi
dpkg-deb -f "$runtime" Depends | grep -q libqt6core6 || fail "the runtime package does not depend on Qt"
dpkg-deb -f "$runtime" Depends | grep -q libboost-filesystem || fail "the runtime package does not depend on Boost"
dpkg-deb -f "$dev" Depends | grep -q 'launcher-watchdog (= ' || fail "the -dev package does not depend on the runtime"
for deb in "$runtime" "$dev"; do
  echo "--- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends Installed-Size
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
installed_before=$(dpkg-query -W -f='${Status}' launcher-watchdog 2>/dev/null || true)
if [[ $installed_before != *"install ok installed"* ]]; then
  trap '$SUDO dpkg -r launcher-watchdog-dev launcher-watchdog >/dev/null' EXIT
fi
$SUDO dpkg -i "$runtime" "$dev"

"$prefix/bin/watchdog" --version
"$prefix/bin/watchdog-handover" --version
tests/tools/handover/script_launcher_update.sh "$prefix/bin/watchdog" "$prefix/bin/watchdog-handover"
scripts/install-check.sh "$build" "$prefix"
echo "package: $(basename "$runtime") and $(basename "$dev") installed and applied updates"
