#!/usr/bin/env bash
# Checks the self-contained Linux watchdog that scripts/linux-bundle.sh makes:
# its files; that nothing it loads resolves outside the bundle but the
# system's C and C++ runtime (readelf's RUNPATH, ldd of every file); and a
# whole update of a script launcher with the bundled watchdog and
# watchdog-handover and LD_LIBRARY_PATH unset, in which the dynamic loader's
# own record shows every object it loaded into them.
#   scripts/check-bundle.sh <launcher-watchdog-<version>-linux-x86_64.tar.gz>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
archive=$(realpath "$1")
fail() { echo "check-bundle: $*" >&2; exit 1; }
[[ -f $archive ]] || fail "$1 does not exist"
top=$(basename "$archive" .tar.gz)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xzf "$archive"
dir=$work/$top/watchdog
for f in README.txt watchdog/watchdog watchdog/watchdog-handover watchdog/lib/libQt6Core.so.6 \
  watchdog/licenses/launcher-watchdog.LICENSE watchdog/licenses/LGPL-3 watchdog/licenses/GPL-3 \
  watchdog/licenses/libqt6core6.copyright; do
  [[ -e $work/$top/$f ]] || fail "$top/$f is missing"
done
grep -q "^Needs: glibc [0-9.]* or later" "$work/$top/README.txt" || fail "the README does not say which glibc it needs"

# The system's C and C++ runtime: what the bundle may take from the system.
runtime_re='^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libstdc\+\+\.so\.6|libgcc_s\.so\.1)$'
runtime_path_re='/(ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libstdc\+\+\.so\.6|libgcc_s\.so\.1)$'

runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
for program in watchdog watchdog-handover; do
  [[ $(runpath "$dir/$program") == '$ORIGIN/lib' ]] || fail "$program's RUNPATH is not \$ORIGIN/lib"
done
for lib in "$dir"/lib/*; do
  [[ $(runpath "$lib") == '$ORIGIN' ]] || fail "$(basename "$lib")'s RUNPATH is not \$ORIGIN"
  # Every library the bundle needs (NEEDED) is in it, or the runtime.
  for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [[ -e $dir/lib/$needed || $needed =~ $runtime_re ]] || fail "$(basename "$lib") needs $needed"
  done
done

# What the loader resolves, file by file.
for elf in "$dir/watchdog" "$dir/watchdog-handover" "$dir"/lib/*; do
  resolved=$(env -u LD_LIBRARY_PATH ldd "$elf")
  ! grep -q "not found" <<<"$resolved" || fail "$(basename "$elf"): $(grep "not found" <<<"$resolved")"
  while read -r soname path; do
    [[ $path == "$dir/lib/"* ]] && continue
    [[ $soname =~ $runtime_re ]] || fail "$(basename "$elf"): $soname resolves outside the bundle, to $path"
  done < <(awk '$2 == "=>" {print $1, $3}' <<<"$resolved")
done
echo "check-bundle: every library of the bundle but the C and C++ runtime resolves inside it"
env -u LD_LIBRARY_PATH "$dir/watchdog" --version

# A whole update with the bundle and the base system: a script launcher ships
# the watchdog/ folder, stages its update with the bundled watchdog-handover
# and hands over. The loader logs, per process, each object it initialises.
mkdir -p "$work/ld"
env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld/trace" \
  "$root/tests/tools/handover/script_launcher_update.sh" "$dir/watchdog" "$dir/watchdog-handover"
# A process that execs (the launcher's shell into watchdog-handover) keeps its
# record: the objects initialised before "initialize program: P" are P's.
loaded=$(awk '/calling init: / {sub(/.*calling init: /, ""); objects[n++] = $0}
  /initialize program: / {sub(/.*initialize program: /, "")
    for (i = 0; i < n; i++) print $0 "\t" objects[i]; print $0 "\t"; n = 0}' "$work"/ld/trace.*)
programs=$(grep -cE '/watchdog(-handover)?'$'\t''$' <<<"$loaded" || true)
while IFS=$'\t' read -r program object; do
  case "$(basename "$program")" in watchdog | watchdog-handover) ;; *) continue ;; esac
  [[ -z $object || $object == "$(dirname "$program")/lib/"* || $object =~ $runtime_path_re ]] ||
    fail "$(basename "$program") loaded $object from outside the bundle"
done <<<"$loaded"
# watchdog-handover twice (stage, start), the watchdog once.
((programs >= 3)) || fail "the loader's record shows $programs runs of the bundled programs, expected 3"
echo "check-bundle: $(basename "$archive") updated a launcher with the bundle alone ($programs program runs traced)"
