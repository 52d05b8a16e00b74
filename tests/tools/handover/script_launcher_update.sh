#!/usr/bin/env bash
# A launcher written as a shell script goes through a whole update with
# watchdog-handover: the update is staged with "stage", the script hands
# over with "start" and exits, the watchdog applies the update and starts
# the script again, with its working directory and arguments.
#   script_launcher_update.sh <watchdog> <watchdog-handover>
set -euo pipefail
# Absolute: the launcher runs them from another working directory.
watchdog=$(realpath "$1")
handover=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/script-launcher-update.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A temporary directory of this run's own, and a runtime directory too: the
# watchdog's single-instance lock lies there, so that this run leaves
# nothing in the user's folders and other watchdogs on the machine are not
# in its way.
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$TMPDIR"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

install=$work/game
mkdir -p "$install/watchdog" "$install/data" "$work/cwd"
# A copy: the watchdog writes its log to ../logs beside its own directory.
cp "$watchdog" "$install/watchdog/watchdog"
echo "level 1" >"$install/data/level.txt"
echo "obsolete" >"$install/data/old.txt"

# The launcher. Every start adds a line to runs.txt; a staged update makes
# it hand over and exit at once.
cat >"$install/launcher.sh" <<'LAUNCHER'
#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
printf '%s|%s|' "$(cat "$here/data/level.txt")" "$(pwd)" >>"$here/runs.txt"
for argument in "$@"; do printf '[%s]' "$argument" >>"$here/runs.txt"; done
echo >>"$here/runs.txt"
if [ -f "$here/update_tmp/.finalize_data/patch_info.xml" ]; then
  exec "$HANDOVER" start "$here/update_tmp" --watchdog "$here/watchdog/watchdog" \
    --exec "$here/launcher.sh" --workdir "$(pwd)" -- "$@"
fi
LAUNCHER
chmod +x "$install/launcher.sh"

# The update, as the launcher would have downloaded it, then its record.
mkdir -p "$install/update_tmp/data/new folder"
echo "level 2" >"$install/update_tmp/data/level.txt"
echo "new & <odd> name" >"$install/update_tmp/data/new folder/a & b.txt"
"$handover" stage "$install/update_tmp" --destination "$install" --delete data/old.txt \
  --component client=2 --component "data & more=7"

# The watchdog inherits the launcher's standard error and logs there too;
# its log file is shown when something fails.
if ! (cd "$work/cwd" && HANDOVER=$handover "$install/launcher.sh" --profile "Player One" "a&b <c>" \
  2>"$work/console.txt"); then
  echo "FAILED: the launcher did not hand over" >&2
  cat "$work/console.txt" >&2
  exit 1
fi

for _ in $(seq 1 600); do
  if [[ ! -e $install/update_tmp && -f $install/runs.txt && $(wc -l <"$install/runs.txt") -ge 2 ]]; then
    break
  fi
  sleep 0.1
done

fail() {
  echo "FAILED: $*" >&2
  echo "--- runs.txt" >&2; cat "$install/runs.txt" >&2 || true
  for log in "$install"/logs/*; do echo "--- $log" >&2; cat "$log" >&2; done 2>/dev/null || true
  exit 1
}
[[ ! -e $install/update_tmp ]] || fail "the staging directory is still there"
[[ $(cat "$install/data/level.txt") == "level 2" ]] || fail "data/level.txt was not replaced"
[[ -f "$install/data/new folder/a & b.txt" ]] || fail "the new file is missing"
[[ ! -e $install/data/old.txt ]] || fail "data/old.txt was not deleted"
grep -q "<component>client</component>" "$install/versions.xml" || fail "versions.xml: client"
grep -q "<component>data &amp; more</component>" "$install/versions.xml" || fail "versions.xml: data"
expected="level 1|$work/cwd|[--profile][Player One][a&b <c>]
level 2|$work/cwd|[--profile][Player One][a&b <c>]"
[[ $(cat "$install/runs.txt") == "$expected" ]] || fail "the launcher was not started again as before"
grep -q "Exit watchdog" "$install"/logs/* || fail "the watchdog's log does not end the run"
echo "the script launcher came back updated"
