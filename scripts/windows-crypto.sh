#!/usr/bin/env bash
# Builds the cryptography library of the Windows watchdog, OpenSSL's libcrypto
# (static, nothing else of OpenSSL), from Debian's source package with the
# mingw-w64 posix compiler, into a prefix in a cache outside the checkout. Its
# own cache entry beside the Boost and QtCore one (scripts/windows-deps.sh),
# keyed by the source package version, the compiler version and this
# script's recipe, so that a change here never rebuilds those.
#
#   scripts/windows-crypto.sh            build or find; the prefix is the last line printed
#   scripts/windows-crypto.sh --print    print the prefix of a finished build, or fail
#
# The cache is $WATCHDOG_WINDOWS_DEPS_CACHE, as for scripts/windows-deps.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${WATCHDOG_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/watchdog-windows-deps}
say() { echo "windows-crypto: $*" >&2; }
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

src_pkg=openssl
cc=x86_64-w64-mingw32-gcc-posix

# shellcheck source=scripts/deb-src.sh
source "$root/scripts/deb-src.sh"

# The versions of the source package the machine's sources list, newest
# first: a mirror may not yet (or no longer) serve the newest.
source_versions() {
  apt-cache showsrc "$src_pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -rV
}

key_for() { # key_for <version>
  local cc_v recipe
  cc_v=$($cc -dumpfullversion)
  recipe=$(sed -n '/^# ---- recipe ----$/,$p' "${BASH_SOURCE[0]}" | sha256sum | cut -c1-12)
  echo "openssl-${1}_mingw-${cc_v}_recipe-${recipe}" | tr ':+~' '___'
}

# The prefix of a finished build of any listed version, the newest first.
find_finished() {
  local v
  for v in $(source_versions); do
    if [[ -f $cache/$(key_for "$v")/done ]]; then
      echo "$cache/$(key_for "$v")/prefix"
      return 0
    fi
  done
  return 1
}

if [[ ${1:-} == --print ]]; then
  find_finished && exit 0
  say "no finished build of $src_pkg in $cache"
  exit 1
fi

"$root/scripts/install-deps.sh" --windows
enable_sources
if find_finished; then exit 0; fi
[[ -n $(source_versions) ]] || { say "cannot find the source package $src_pkg (deb-src entries?)"; exit 1; }

# ---- recipe ----

started=$(date +%s)
run() { # run <log name> <command...>: quiet unless it fails
  local log=$work/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    say "failed: $* (last lines of $log follow)"
    tail -n 40 "$log" >&2
    exit 1
  fi
}

for version in $(source_versions); do
  key=$(key_for "$version")
  entry=$cache/$key
  prefix=$entry/prefix
  work=$entry/work
  rm -rf "$prefix" "$work"
  mkdir -p "$work" "$prefix/lib" "$prefix/include"
  say "fetching $src_pkg $version"
  if (cd "$work" && apt-get source -qq "$src_pkg=$version" >"$work/fetch.log" 2>&1); then break; fi
  say "$src_pkg $version can't be fetched"
  rm -rf "$entry"
  entry=
done
[[ -n $entry ]] || { say "no version of $src_pkg can be fetched"; exit 1; }
say "building $key into $entry"
src=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n1)

# Only what the update's check needs: libcrypto, static, with SHA-256,
# BLAKE2b and Ed25519 in it (only its target is built). No tests, TLS, engines or
# loadable modules; -fno-ipa-ra as for every library the program links (see
# cmake/mingw-w64-x86_64.cmake). The library keeps its install and
# configuration folders in the program: Windows' own places, which only an
# administrator can write, never a folder of the build machine (the files are
# copied by hand below, not installed there).
say "libcrypto (static)"
(cd "$src" && run configure ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
  "--prefix=C:/Program Files/OpenSSL" "--openssldir=C:/Program Files/Common Files/SSL" \
  --libdir=lib no-shared no-tests no-module no-engine \
  no-dso no-ui-console no-ssl no-dtls no-tls no-comp no-legacy no-capieng \
  CC=gcc-posix -fno-ipa-ra -O2)
(cd "$src" && run build make -j"$(nproc)" build_generated libcrypto.a)
cp "$src/libcrypto.a" "$prefix/lib/"
cp -r "$src/include/openssl" "$prefix/include/"
cp "$src/LICENSE.txt" "$prefix/LICENSE.txt"
echo "$key" >"$prefix/VERSION"

rm -rf "$work"
touch "$entry/done"
say "built in $(($(date +%s) - started)) s"
echo "$prefix"
