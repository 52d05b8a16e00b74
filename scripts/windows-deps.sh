#!/usr/bin/env bash
# Builds the Windows dependencies of the whole watchdog from Debian's source
# packages with the mingw-w64 posix compiler: Boost (filesystem, system,
# serialization, regex, thread, date_time) and QtCore, both static, into a
# prefix in a cache outside the checkout. The cache entry is keyed by the
# source package versions, the compiler version and this script, so a second
# run finds it in seconds and a change of any of them builds a new one.
#
#   scripts/windows-deps.sh            build or find; the prefix is the last line printed
#   scripts/windows-deps.sh --print    print the prefix of a finished build, or fail
#   scripts/windows-deps.sh --packages install what the build needs (packages,
#                                      deb-src entries) and stop: for a caller
#                                      that builds in the background later
#
# The cache lives in $WATCHDOG_WINDOWS_DEPS_CACHE, by default
# ${XDG_CACHE_HOME:-~/.cache}/watchdog-windows-deps. Log files of each step are
# kept in the entry's work directory until the build succeeds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${WATCHDOG_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/watchdog-windows-deps}
say() { echo "windows-deps: $*" >&2; }
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

boost_src_pkg=boost1.74
qt_src_pkg=qt6-base
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix

# shellcheck source=scripts/deb-src.sh
source "$root/scripts/deb-src.sh"

source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1
}

key_of() {
  local boost_v qt_v cc_v recipe
  boost_v=$(source_version "$boost_src_pkg")
  qt_v=$(source_version "$qt_src_pkg")
  if [[ -z $boost_v || -z $qt_v ]]; then
    say "cannot find the source packages $boost_src_pkg and $qt_src_pkg (deb-src entries?)"
    exit 1
  fi
  cc_v=$($cxx -dumpfullversion)
  # Everything below the recipe marker builds the prefix; the lines above it
  # only find one, so they can change without a rebuild.
  recipe=$(sed -n '/^# ---- recipe ----$/,$p' "${BASH_SOURCE[0]}" | sha256sum | cut -c1-12)
  echo "boost-${boost_v}_qt-${qt_v}_mingw-${cc_v}_recipe-${recipe}" | tr ':+~' '___'
}

if [[ ${1:-} == --print ]]; then
  key=$(key_of)
  if [[ -f $cache/$key/done ]]; then echo "$cache/$key/prefix"; exit 0; fi
  say "no finished build for $key in $cache"
  exit 1
fi

say "packages"
"$root/scripts/install-deps.sh" --windows
missing=()
for p in bison dpkg-dev qt6-base-dev-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
enable_sources
if [[ ${1:-} == --packages ]]; then exit 0; fi

key=$(key_of)
entry=$cache/$key
prefix=$entry/prefix
mkdir -p "$entry"
# One build per entry at a time: a second run waits for the first and then
# finds its prefix instead of building into the same directories.
exec 9>"$entry/lock"
if ! flock -n 9; then
  say "another run is building $key; waiting for it"
  flock 9
fi
if [[ -f $entry/done ]]; then
  say "found $prefix"
  echo "$prefix"
  exit 0
fi

# ---- recipe ----

say "building $key into $entry (about 30 minutes on two cores)"
work=$entry/work
rm -rf "$prefix" "$work"
mkdir -p "$work" "$prefix"
jobs=$(nproc)
run() { # run <log name> <command...>: quiet unless it fails
  local log=$work/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    say "failed: $* (last lines of $log follow)"
    tail -n 40 "$log" >&2
    exit 1
  fi
}

say "fetching sources of $boost_src_pkg and $qt_src_pkg"
(cd "$work" && run fetch apt-get source -qq "$boost_src_pkg" "$qt_src_pkg")
boost_dir=$(find "$work" -maxdepth 1 -type d -name 'boost1.74-*' | head -n1)
qt_dir=$(find "$work" -maxdepth 1 -type d -name 'qt6-base-*' | head -n1)

# Both libraries are compiled without interprocedural register allocation
# (-fno-ipa-ra), as our code is (see cmake/mingw-w64-x86_64.cmake): a caller
# compiled with it trusts the registers of its own copy of a template or
# inline function, and the linker may keep another object's copy.
# Boost: b2 is a host tool; Debian's repacked source lacks its generated parser.
say "Boost: build tool"
(cd "$boost_dir/tools/build" && run b2-parser bison -y -d -o src/engine/jamgram.cpp src/engine/jamgram.y)
(cd "$boost_dir" && run b2-bootstrap ./bootstrap.sh --with-toolset=gcc)
cat >"$work/user-config.jam" <<EOF
using gcc : mingw : $cxx : <archiver>x86_64-w64-mingw32-ar <ranlib>x86_64-w64-mingw32-ranlib <rc>x86_64-w64-mingw32-windres ;
EOF
say "Boost: libraries (static)"
(cd "$boost_dir" && run boost ./b2 -j"$jobs" -q --user-config="$work/user-config.jam" \
  --build-dir="$work/boost-build" --prefix="$prefix" --layout=system \
  toolset=gcc-mingw target-os=windows threadapi=win32 address-model=64 architecture=x86 \
  binary-format=pe abi=ms variant=release link=static runtime-link=shared threading=multi \
  cxxstd=17 cflags=-fno-ipa-ra cxxflags=-fno-ipa-ra --with-filesystem --with-system --with-serialization --with-regex --with-thread \
  --with-date_time install)

# QtCore: static, release, everything but Core off, host tools from Debian's
# packages of the same version.
say "QtCore (static)"
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_C_FLAGS_INIT -fno-ipa-ra)
set(CMAKE_CXX_FLAGS_INIT -fno-ipa-ra)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
off=()
for f in gui widgets network sql dbus opengl testlib printsupport concurrent xml zstd icu glib \
  vulkan qmake windeployqt androiddeployqt macdeployqt; do
  off+=("-DFEATURE_$f=OFF")
done
# A static QtCore keeps its install prefix in the programs (QLibraryInfo's
# qt_prfxpath= fallback, for a missing qt.conf), so it is configured for a
# neutral prefix and installed through DESTDIR into the cache: the shipped
# programs then name no folder of the build machine. The installed CMake
# packages find their files relative to themselves.
qt_neutral_prefix=/qt
run qt-configure cmake -S "$qt_dir" -B "$work/qt-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$qt_neutral_prefix" -DBUILD_SHARED_LIBS=OFF \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_QMAKE_TARGET_MKSPEC=win32-g++ -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF \
  "${off[@]}"
run qt-build cmake --build "$work/qt-build" --parallel "$jobs"
DESTDIR="$work/qt-stage" run qt-install cmake --install "$work/qt-build"
cp -a "$work/qt-stage$qt_neutral_prefix/." "$prefix/"

rm -rf "$work"
date -u +%FT%TZ >"$entry/done"
say "done: $prefix ($SECONDS s)"
echo "$prefix"
