#!/usr/bin/env bash
# Builds the libFuzzer target over the reader of the watchdog's standard-input
# document with clang (address and undefined-behaviour sanitizers) into
# build-fuzz/, and runs it for a bounded time, starting from the seed corpus.
# Fails on any crash, leak, time-out, out-of-memory or undefined behaviour;
# the input that caused it is kept in build-fuzz/fuzz-artifacts/.
#
# Usage: scripts/run-fuzzer.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
build=${WATCHDOG_FUZZ_BUILD_DIR:-$root/build-fuzz}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWATCHDOG_FUZZERS=ON -DWATCHDOG_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target watchdog_info_fuzzer --parallel "$(nproc)"

# The seeds stay as they are; what the run adds goes to a scratch corpus.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/fuzz/corpus/watchdog_info/* "$corpus"/
mkdir -p "$build/fuzz-artifacts"

ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/bin/watchdog_info_fuzzer" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict="$root/fuzz/watchdog_info.dict" \
  -artifact_prefix="$build/fuzz-artifacts/" \
  -print_final_stats=1 \
  "$corpus"
