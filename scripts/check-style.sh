#!/usr/bin/env bash
# The style gate, run first in CI because it is cheap to fail: every C++
# file in the repository matches .clang-format (clang-format 14), and
# clang-tidy 14 with the checks that .clang-tidy lists finds nothing in the
# sources of MainLogic/ and tools/. clang-tidy reads the compile commands of
# a build directory, configured here when it has none; it sees the sources
# that build compiles (the *_posix.cpp ones on Linux). The tests, benchmarks
# and fuzzer are formatted but not tidied: tidying the whole tree takes well
# over five minutes on two cores.
#   scripts/check-style.sh [build directory]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

mapfile -t all < <(git ls-files '*.h' '*.cpp')
echo "clang-format: ${#all[@]} files"
clang-format-14 --dry-run --Werror "${all[@]}"

if [[ ! -f $build/compile_commands.json ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
mapfile -t sources < <(git ls-files 'MainLogic/*.cpp' 'tools/*.cpp' | grep -v '_win\.cpp$')
echo "clang-tidy: ${#sources[@]} files"
# One file per call, so that a finding names its file right above it.
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*' 2>/dev/null ||
  { echo "clang-tidy found something (above)" >&2; exit 1; }
echo "style: clean"
