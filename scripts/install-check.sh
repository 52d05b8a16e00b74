#!/usr/bin/env bash
# The launcher kit as a launcher developer gets it: installs build/ into a
# fresh prefix, configures and builds examples/launcher against that prefix
# alone, and runs a whole update with it: the example launcher stages an
# update, hands over to the installed watchdog and exits; the watchdog
# applies the update and starts it again.
#   scripts/install-check.sh [build-dir] [prefix]
# Without a prefix it installs into a temporary one (removed afterwards).
# With a prefix it installs nothing and builds against what is there (the
# package check points it at the installed .deb).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/watchdog-install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A temporary directory of this run's own, and a runtime directory too: the
# watchdog's single-instance lock lies there, so that this run leaves
# nothing in the user's folders and other watchdogs on the machine are not
# in its way.
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$TMPDIR"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

if [[ -n "${2:-}" ]]; then
  prefix=$2
else
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
fi
for f in bin/watchdog bin/watchdog-handover lib/cmake/watchdog/watchdogConfig.cmake \
  lib/cmake/watchdog/watchdogConfigVersion.cmake lib/liblauncher_kit.a \
  include/watchdog/tools/launcher_kit/LauncherKit.h; do
  [[ -e $prefix/$f ]] || { echo "install-check: $prefix/$f is missing" >&2; exit 1; }
done
"$prefix/bin/watchdog" --version

# The consumer sees the prefix only: nothing of this tree is on its paths.
cmake -S examples/launcher -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
tree=$(sed 's/[][\.*^$]/\\&/g' <<<"$PWD")
if grep -Eq -- "(-I|-isystem )$tree(/|[[:space:]]|\$)" "$work/consumer/build.ninja"; then
  echo "install-check: the consumer's build reaches into the source tree" >&2
  exit 1
fi

# The installation: the launcher with the watchdog beside it, version 1.
install=$work/install
mkdir -p "$install/watchdog"
cp "$work/consumer/example_launcher" "$install/launcher"
cp "$work/consumer/watchdog/watchdog" "$install/watchdog/"
echo 1 >"$install/version.txt"
echo "removed by the update" >"$install/obsolete.txt"
mkdir -p "$work/cwd"

"$install/launcher" --stage 2
# The watchdog inherits the launcher's standard error and logs there too.
(cd "$work/cwd" && "$install/launcher" --profile "Player One" 2>"$work/console.txt")

for _ in $(seq 1 600); do
  if [[ ! -e $install/update_tmp && $(wc -l <"$install/runs.txt") -ge 2 ]]; then break; fi
  sleep 0.1
done

fail() {
  echo "install-check: $*" >&2
  echo "--- runs.txt"; cat "$install/runs.txt" || true
  for log in "$install"/logs/*; do echo "--- $log"; cat "$log"; done 2>/dev/null || true
  exit 1
}
[[ ! -e $install/update_tmp ]] || fail "the staging directory is still there"
[[ $(cat "$install/version.txt") == 2 ]] || fail "version.txt was not updated"
[[ -f $install/data/added.txt ]] || fail "data/added.txt was not added"
[[ ! -e $install/obsolete.txt ]] || fail "obsolete.txt was not deleted"
grep -q "<component>example</component>" "$install/versions.xml" || fail "versions.xml lacks the component"
grep -q "<version>2</version>" "$install/versions.xml" || fail "versions.xml lacks version 2"
expected="version 1 in $work/cwd with [--profile] [Player One]
version 2 in $work/cwd with [--profile] [Player One]"
[[ $(cat "$install/runs.txt") == "$expected" ]] || fail "the launcher was not restarted as it was started"
echo "install-check: the example launcher built against $prefix applied its update and came back"
