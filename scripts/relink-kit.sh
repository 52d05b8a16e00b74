#!/usr/bin/env bash
# Makes the relink kit of a Windows build: what a user needs to link
# watchdog.exe and watchdog-handover.exe again with a Qt Core of their own,
# as the LGPL asks of a program that carries Qt Core statically.
#   scripts/relink-kit.sh <windows-build-dir> <kit-dir>
# The kit holds our object files and static libraries, the Boost libraries,
# OpenSSL's libcrypto,
# and for each program the exact arguments of the link that made it (a
# response file, paths relative to the kit, Qt's libraries under qt/lib).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
kit=$2
fail() { echo "relink-kit: $*" >&2; exit 1; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
deps=$(cache_value WATCHDOG_WINDOWS_PREFIX)
crypto=$(cache_value WATCHDOG_WINDOWS_CRYPTO_PREFIX)
strip=$(cache_value CMAKE_STRIP)
[[ -n $deps && -d $deps ]] || fail "$build is not a whole Windows build (no WATCHDOG_WINDOWS_PREFIX)"
rm -rf "$kit"
mkdir -p "$kit"
kit=$(cd "$kit" && pwd)

for program in watchdog watchdog-handover; do
  line=$(ninja -C "$build" -t commands "bin/$program.exe" | tail -n1)
  line=${line#*&& }
  line=${line% && :}
  read -ra words <<<"$line"
  [[ $(basename "${words[0]}") == *g++* ]] ||
    fail "the link of $program.exe does not start with the compiler: ${words[0]}"
  args=()
  for ((i = 1; i < ${#words[@]}; i++)); do
    word=${words[i]}
    case "$word" in
      -o) args+=(-o "$program.exe"); i=$((i + 1)); continue ;;
      -Wl,--out-implib,*) continue ;;
      -* ) args+=("$word"); continue ;;
    esac
    file=$word
    [[ $file == /* ]] || file=$build/$file
    [[ -f $file ]] || fail "$program.exe links $word, which is not a file"
    name=$(basename "$file")
    if [[ $file == "$deps"/* ]]; then
      case "$name" in
        libQt6* | Qt6*) args+=("qt/lib/$name") ;;
        *) mkdir -p "$kit/boost"
           [[ -f $kit/boost/$name ]] || "$strip" --strip-debug -o "$kit/boost/$name" "$file"
           args+=("boost/$name") ;;
      esac
    elif [[ -n $crypto && $file == "$crypto"/* ]]; then
      # OpenSSL's libcrypto (scripts/windows-crypto.sh), a static library.
      mkdir -p "$kit/lib"
      [[ -f $kit/lib/$name ]] || "$strip" --strip-debug -o "$kit/lib/$name" "$file"
      args+=("lib/$name")
    elif [[ $file == "$build"/* ]]; then
      relative=${file#"$build"/}
      case "$name" in
        *.a) mkdir -p "$kit/lib"
             [[ -f $kit/lib/$name ]] || "$strip" --strip-debug -o "$kit/lib/$name" "$file"
             args+=("lib/$name") ;;
        *) mkdir -p "$kit/obj/$(dirname "$relative")"
           "$strip" --strip-debug -o "$kit/obj/$relative" "$file"
           args+=("obj/$relative") ;;
      esac
    else
      fail "$program.exe links $file from outside the build and the Windows dependencies"
    fi
  done
  printf '%s\n' "${args[@]}" >"$kit/$program.rsp"
done

qt_version=$(sed -n 's/.*PACKAGE_VERSION "\([0-9.]*\)".*/\1/p' "$deps/lib/cmake/Qt6/Qt6ConfigVersionImpl.cmake")
debian_qt=$(basename "$(dirname "$deps")" | sed -n 's/.*_qt-\([^_]*\)_\([^_]*\)_.*/\1+\2/p')
[[ -n $qt_version && -n $debian_qt ]] || fail "cannot tell the Qt version of $deps"
cat >"$kit/README.txt" <<README
Relinking watchdog.exe and watchdog-handover.exe with another Qt Core

Qt Core $qt_version is linked into both programs statically. It is under the
GNU LGPL version 3 (../share/doc/watchdog/licenses), which gives you the right
to link the programs again with a Qt Core of your own. This folder holds
everything else they are made of:

  obj/          our object files of each program's entry point
  lib/          our static libraries
  boost/        the static Boost 1.74 libraries they link
  watchdog.rsp, watchdog-handover.rsp
                the exact arguments of the link that made each program

Put the Qt prefix to link with (a static build of Qt Core $qt_version, its lib/
folder with libQt6Core.a and the libraries Qt bundles with it) at qt/ in this
folder, or link it there, then run here, with the MinGW-w64 GCC 12 compiler
(POSIX threads) that made the programs:

  x86_64-w64-mingw32-g++-posix @watchdog.rsp
  x86_64-w64-mingw32-g++-posix @watchdog-handover.rsp

(g++ instead on Windows, in an MSYS2 MinGW-w64 shell). Strip the results to
get files the size of ours. Build your Qt Core as scripts/windows-deps.sh of
our sources does: the same configuration, and -fno-ipa-ra like the rest.

The Qt Core in the programs as shipped was built from Debian's source package
qt6-base $debian_qt (apt-get source qt6-base=$debian_qt; Debian's snapshot
archive keeps every version) by that script.
README
echo "relink-kit: $(du -sh "$kit" | cut -f1) in $kit"
