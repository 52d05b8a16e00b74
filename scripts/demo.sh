#!/usr/bin/env bash
# The whole job end to end: lays out a sample installation, stages an update
# of it, starts the sample launcher, which hands over to the watchdog and
# exits; the watchdog applies the update and restarts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)" --target watchdog sample_launcher >/dev/null
# Executables carry the platform's suffix (an MSYS2 or Git Bash shell on Windows).
exe=""
case "$(uname -s)" in MINGW* | MSYS* | CYGWIN*) exe=".exe" ;; esac
exec "build/bin/sample_launcher${exe}" --demo "${1:-${TMPDIR:-/tmp}/watchdog-demo}"
