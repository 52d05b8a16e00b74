#!/usr/bin/env bash
# Checks the Windows zip that scripts/package.sh makes from a Windows build:
# it holds what docs/packaging.md lists for it, the licences of what
# the programs carry and the relink kit; its programs are Windows programs
# that name no folder of the build machine. Given the Windows dependencies'
# prefix (the Qt Core to link with), it links watchdog.exe and
# watchdog-handover.exe again from the relink kit alone and compares them
# with the shipped ones.
#   scripts/check-zip.sh <launcher-watchdog-<version>-win64.zip> [windows-deps-prefix]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zip=$1
deps=${2:-}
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
  share/doc/watchdog/docs/xml-archives.md share/doc/watchdog/docs/watchdog.md \
  share/doc/watchdog/licenses/README.txt share/doc/watchdog/licenses/launcher-watchdog.LICENSE \
  share/doc/watchdog/licenses/BSL-1.0.txt share/doc/watchdog/licenses/LGPL-3 \
  share/doc/watchdog/licenses/GPL-3 share/doc/watchdog/licenses/qt6-base.copyright \
  share/doc/watchdog/licenses/mingw-w64.copyright share/doc/watchdog/licenses/gcc-mingw-w64.copyright \
  relink/README.txt relink/watchdog.rsp relink/watchdog-handover.rsp; do
  has "$f" || fail "$top/$f is missing"
done
# The kit's static libraries, as mingw (lib<name>.a) or MSVC (<name>.lib) names them.
for lib in launcher_kit watchdog_info mainlogic_patcher mainlogic_process mainlogic_misc \
  mainlogic_core mainlogic_base platform; do
  has "lib/lib$lib.a" || has "lib/$lib.lib" || fail "the library $lib is missing"
done

# Nothing but these five directories at the top, and in bin/ nothing but the
# two programs and the DLLs they load.
while IFS= read -r entry; do
  [[ $entry == "$top/" ]] && continue
  [[ $entry == "$top/"* ]] || fail "$entry lies outside $top/"
  rest=${entry#"$top/"}
  case "${rest%%/*}" in bin | lib | include | share | relink) ;; *) fail "unexpected $entry" ;; esac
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
  # The source paths that errors name (and the log's C lines show) are
  # relative to the source tree, and the install prefix that a static QtCore
  # keeps (qt_prfxpath=) is the neutral one scripts/windows-deps.sh gives
  # it: no folder of the build machine.
  paths=$(strings -a "$work/$program.exe" |
    grep -E "(^|[^A-Za-z])(/root|/home|/tmp|/work|$HOME|$root)/|watchdog-windows-deps" || true)
  [[ -z $paths ]] || fail "$program.exe names folders of the build machine: $(head -n3 <<<"$paths")"
done

# The relink kit: the programs linked again from the kit's parts and the
# given Qt Core are the shipped programs. (The CI's Qt Core is the one they
# were linked with; a user puts their own at relink/qt.)
# strip writes the time of its run and a new checksum into the PE header;
# everything else must match.
without_stamps() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  printf '\0\0\0\0' | dd of="$1" bs=1 seek=$((pe + 8)) conv=notrunc status=none
  printf '\0\0\0\0' | dd of="$1" bs=1 seek=$((pe + 88)) conv=notrunc status=none
}
if [[ -n $deps ]]; then
  unzip -q "$zip" "$top/relink/*" -d "$work"
  ln -s "$deps" "$work/$top/relink/qt"
  for program in watchdog watchdog-handover; do
    (cd "$work/$top/relink" && x86_64-w64-mingw32-g++-posix "@$program.rsp")
    x86_64-w64-mingw32-strip "$work/$top/relink/$program.exe"
    cp "$work/$program.exe" "$work/$program.shipped.exe"
    without_stamps "$work/$top/relink/$program.exe"
    without_stamps "$work/$program.shipped.exe"
    cmp "$work/$top/relink/$program.exe" "$work/$program.shipped.exe" ||
      fail "$program.exe linked from the relink kit differs from the shipped one"
  done
  echo "check-zip: watchdog.exe and watchdog-handover.exe linked again from the relink kit are the shipped ones"
fi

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
