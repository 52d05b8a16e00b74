#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
scripts/settle-disk.sh
status=0
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600 || status=$?
scripts/skipped-tests.sh build
exit "$status"
