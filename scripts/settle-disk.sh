#!/usr/bin/env bash
# Writes back what a build left in the page cache before tests run.
#
# A build leaves its output dirty in memory (a machine may keep it there for
# minutes). Written back while the tests run, it sits in front of every
# fsync and syncfs the watchdog makes, and on a slow disk a run that takes
# half a second takes twenty. Written back here, it goes at the disk's full
# speed, once, and the tests then measure their own syncs only.
set -euo pipefail
dirty() { awk '/^Dirty:/ { print $2 }' /proc/meminfo 2>/dev/null || echo "?"; }
before=$(dirty)
start=$SECONDS
sync
echo "settle-disk: ${before} kB of dirty pages written back in $((SECONDS - start)) s"
