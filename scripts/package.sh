#!/usr/bin/env bash
# Builds the packages with CPack into <build-dir>/packages and checks each.
#   scripts/package.sh [build-dir]        (default build/, as scripts/test.sh leaves it)
# Linux build: launcher-watchdog and launcher-watchdog-dev (.deb), checked
# with lintian (no error or warning passes), installed with dpkg -i: the
# installed watchdog-handover answers --help from PATH, both manual pages
# are found, the installed programs take a script launcher through a whole
# update, the example launcher builds against the installed kit and applies
# its update; then both packages are removed and purged, and nothing of
# them is left (unless they were installed before, when they stay). Then the
# self-contained Linux bundle, made by scripts/linux-bundle.sh and checked
# by scripts/check-bundle.sh.
# Windows build (a build directory configured with the mingw-w64 toolchain
# file): the zip with the licences and the relink kit, checked with
# scripts/check-zip.sh, which links watchdog.exe again from the kit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f $build/CPackConfig.cmake ]] || { echo "package: configure $build first" >&2; exit 1; }
cmake --build "$build" --parallel "$(nproc)" --target watchdog watchdog-handover launcher_kit
rm -rf "$build/packages"

if grep -q '^CMAKE_SYSTEM_NAME:.*=Windows' "$build/CMakeCache.txt" ||
   grep -q 'CPACK_GENERATOR "ZIP"' "$build/CPackConfig.cmake"; then
  cmake --build "$build" --target relink_kit
  (cd "$build" && cpack -G ZIP)
  exec scripts/check-zip.sh "$build"/packages/launcher-watchdog-*-win64.zip \
    "$(sed -n 's/^WATCHDOG_WINDOWS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")"
fi

cmake --build "$build" --parallel "$(nproc)" --target man_pages
(cd "$build" && cpack -G DEB)
runtime=$(ls "$build"/packages/launcher-watchdog_*.deb)
dev=$(ls "$build"/packages/launcher-watchdog-dev_*.deb)
prefix=/usr/lib/launcher-watchdog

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
check_contents "$runtime" $prefix/bin/watchdog $prefix/bin/watchdog-handover $prefix/logs \
  /usr/bin/watchdog-handover /usr/share/man/man1/launcher-watchdog.1.gz \
  /usr/share/man/man1/watchdog-handover.1.gz /usr/share/doc/launcher-watchdog/copyright \
  /usr/share/doc/launcher-watchdog/changelog.gz /usr/share/doc/launcher-watchdog/README.md \
  /usr/share/doc/launcher-watchdog/docs/stdin-document.md
check_contents "$dev" $prefix/lib/liblauncher_kit.a $prefix/lib/libmainlogic_core.a \
  $prefix/lib/libmainlogic_base.a $prefix/lib/libmainlogic_patcher.a \
  $prefix/lib/libplatform.a $prefix/lib/libwatchdog_info.a \
  $prefix/include/watchdog/tools/launcher_kit/LauncherKit.h \
  $prefix/include/watchdog/MainLogic/Core/Process/Process.h \
  $prefix/lib/cmake/watchdog/watchdogConfig.cmake $prefix/lib/cmake/watchdog/watchdogConfigVersion.cmake \
  $prefix/lib/cmake/watchdog/watchdogTargets.cmake /usr/share/doc/launcher-watchdog-dev/copyright \
  /usr/share/doc/launcher-watchdog-dev/changelog.gz
# Listings and help texts are read whole before they are searched: grep -q
# stops at the first match, and under pipefail the writer's broken pipe
# would fail the check.
runtime_files=$(dpkg-deb -c "$runtime" | awk '{print $6}')
dev_files=$(dpkg-deb -c "$dev" | awk '{print $6}')
if grep -q '\.a$\|/include/' <<<"$runtime_files"; then
  fail "$(basename "$runtime") carries development files"
fi
if grep -q '^\./opt/' <<<"$runtime_files"$'\n'"$dev_files"; then
  fail "a package installs under /opt"
fi
dpkg-deb -f "$runtime" Depends | grep -q libqt6core6 || fail "the runtime package does not depend on Qt"
dpkg-deb -f "$runtime" Depends | grep -q libboost-filesystem || fail "the runtime package does not depend on Boost"
dpkg-deb -f "$runtime" Depends | grep -q libssl3 || fail "the runtime package does not depend on libcrypto (libssl3)"
dpkg-deb -f "$dev" Depends | grep -q 'launcher-watchdog (= ' || fail "the -dev package does not depend on the runtime"
version=$(dpkg-deb -f "$runtime" Version)
head -n1 packaging/debian/changelog | grep -q "^launcher-watchdog ($version)" ||
  fail "packaging/debian/changelog does not start with version $version"
for deb in "$runtime" "$dev"; do
  echo "--- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends Installed-Size
done

# Debian's package checker: errors and warnings fail, the rest is shown.
# Kept information tag: spare-manual-page for launcher-watchdog(1), the page
# of the watchdog, which is not on PATH (launchers ship their own copy).
lintian_out=$(lintian --display-level ">=info" --allow-root "$runtime" "$dev" 2>&1) || true
echo "$lintian_out"
! grep -q '^[EW]: ' <<<"$lintian_out" || fail "lintian reports errors or warnings"

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
installed_before=$(dpkg-query -W -f='${Status}' launcher-watchdog 2>/dev/null || true)
fresh=false
if [[ $installed_before != *"install ok installed"* ]]; then
  fresh=true
  trap '$SUDO dpkg -P launcher-watchdog-dev launcher-watchdog >/dev/null 2>&1 || true' EXIT
fi
# What lies in the places a package could touch, to compare after purging.
snapshot() { find /opt /usr/bin /usr/lib /usr/share/doc /usr/share/man /var/log -xdev \
  -path /var/log/journal -prune -o -print 2>/dev/null | grep -i 'launcher-watchdog\|watchdog-handover\|^/opt' | sort; }
before=$(snapshot)
$SUDO dpkg -i "$runtime" "$dev"

help=$(watchdog-handover --help) || fail "watchdog-handover --help from PATH did not answer"
grep -q "^Usage:" <<<"$help" || fail "watchdog-handover --help from PATH printed no usage"
[[ $(command -v watchdog-handover) == /usr/bin/watchdog-handover ]] || fail "watchdog-handover is not /usr/bin's"
man -w launcher-watchdog
man -w watchdog-handover
"$prefix/bin/watchdog" --version
watchdog-handover --version
tests/tools/handover/script_launcher_update.sh "$prefix/bin/watchdog" /usr/bin/watchdog-handover
scripts/install-check.sh "$build" "$prefix"
# The installed copy itself, run once without a hand-over document: it fails,
# and its log lands in /var/log/launcher-watchdog through its ../logs.
"$prefix/bin/watchdog" </dev/null >/dev/null 2>&1 && fail "the watchdog accepted an empty document"
ls /var/log/launcher-watchdog/*_watchdog.txt >/dev/null || fail "no log in /var/log/launcher-watchdog"
echo "package: $(basename "$runtime") and $(basename "$dev") installed and applied updates"

if $fresh; then
  # Removing keeps the logs only (as Debian keeps logs until a purge), with
  # no warning from dpkg; purging leaves nothing.
  removal=$($SUDO dpkg -r launcher-watchdog-dev launcher-watchdog 2>&1)
  echo "$removal"
  ! grep -qi warning <<<"$removal" || fail "dpkg warned while removing the packages"
  left=$(snapshot)
  extra=$(comm -13 <(echo "$before") <(echo "$left") | grep -v '^/var/log/launcher-watchdog\(/\|$\)' || true)
  [[ -z $extra ]] || fail "removal left more than the logs: $extra"
  $SUDO dpkg -P launcher-watchdog
  [[ $(snapshot) == "$before" ]] || fail "purging left files behind or changed /opt:
$(diff <(echo "$before") <(snapshot))"
  trap - EXIT
  echo "package: removed and purged, nothing left, /opt untouched"
fi

bundle=$(scripts/linux-bundle.sh "$build")
scripts/check-bundle.sh "$bundle"
