#!/usr/bin/env bash
# Checks the Windows zip that scripts/package.sh makes from a Windows build:
# it holds what the README's "Packages" section says, and its programs are
# Windows programs.
#   scripts/check-zip.sh <launcher-watchdog-<version>-win64.zip>
set -euo pipefail
zip=$1
fail() { echo "check-zip: $*" >&2; exit 1; }
[[ -f $zip ]] || fail "$zip does not exist"

top=$(basename "$zip" .zip)
listing=$(unzip -Z1 "$zip")
has() { grep -qx "$top/$1" <<<"$listing"; }

for f in bin/watchdog.exe bin/watchdog-handover.exe \
  include/watchdog/tools/launcher_kit/LauncherKit.h include/watchdog/tools/watchdog/WatchDogInfo.h \
  include/watchdog/MainLogic/Core/Process/Process.h include/watchdog/MainLogic/Core/Exceptions.h \
  lib/cmake/watchdog/watchdogConfig.cmake lib/cmake/watchdog/watchdogConfigVersion.cmake \
  lib/cmake/watchdog/watchdogTargets.cmake \
  share/doc/watchdog/README.md share/doc/watchdog/docs/stdin-document.md \
  share/doc/watchdog/docs/patch-record.md share/doc/watchdog/docs/versions-xml.md \
  share/doc/watchdog/docs/xml-archives.md share/doc/watchdog/docs/watchdog.md; do
  has "$f" || fail "$top/$f is missing"
done
# The kit's static libraries, as mingw (lib<name>.a) or MSVC (<name>.lib) names them.
for lib in launcher_kit watchdog_info mainlogic platform; do
  has "lib/lib$lib.a" || has "lib/$lib.lib" || fail "the library $lib is missing"
done

# Nothing but these four directories at the top, and in bin/ nothing but the
# two programs and the DLLs they load.
while IFS= read -r entry; do
  [[ $entry == "$top/" ]] && continue
  [[ $entry == "$top/"* ]] || fail "$entry lies outside $top/"
  rest=${entry#"$top/"}
  case "${rest%%/*}" in bin | lib | include | share) ;; *) fail "unexpected $entry" ;; esac
  case "$rest" in
    bin/ | bin/watchdog.exe | bin/watchdog-handover.exe | bin/*.dll) ;;
    bin/*) fail "unexpected $entry" ;;
  esac
  case "$rest" in *Test* | *test* | *gtest* | *.pdb) fail "a test or debug file: $entry" ;; esac
done <<<"$listing"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in watchdog watchdog-handover; do
  unzip -p "$zip" "$top/bin/$program.exe" >"$work/$program.exe"
  file "$work/$program.exe" | grep -q 'PE32+ executable (console) x86-64' ||
    fail "$program.exe is not a 64-bit Windows console program: $(file -b "$work/$program.exe")"
done

# The watchdog answers --version when Wine is there to run it (in a Wine
# prefix of its own, without display or crash dialog).
if [[ -x /usr/lib/wine/wine64 ]]; then
  unzip -q "$zip" "$top/bin/*" -d "$work"
  version=$(WINEPREFIX="$work/wineprefix" WINEDEBUG=-all DISPLAY='' \
    WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d" \
    /usr/lib/wine/wine64 "$work/$top/bin/watchdog.exe" --version </dev/null 2>/dev/null |
    tr -d '\r') || true
  WINEPREFIX="$work/wineprefix" wineserver -k >/dev/null 2>&1 || true
  [[ $version == "watchdog "* ]] || fail "watchdog.exe --version did not answer"
  echo "$version"
fi
echo "check-zip: $(basename "$zip") holds the programs, the kit and the docs ($(wc -l <<<"$listing") entries)"
