#!/usr/bin/env bash
# Makes the self-contained Linux watchdog that a launcher ships beside itself,
# as the Windows zip is shipped:
#   <build-dir>/packages/launcher-watchdog-<version>-linux-x86_64.tar.gz
#     launcher-watchdog-<version>-linux-x86_64/
#       README.txt             what to ship, what it needs, the licences
#       watchdog/watchdog, watchdog/watchdog-handover
#       watchdog/lib/          every shared library they load but the C and
#                              C++ runtimes, found through $ORIGIN/lib
#       watchdog/licenses/     the licence of each part
# A launcher copies the watchdog/ folder into its installation (as
# <install>/watchdog/), so the log lands in <install>/logs.
#   scripts/linux-bundle.sh [build-dir]   (default build/; prints the archive's path)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() { echo "linux-bundle: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "configure $build first"
cmake --build "$build" --parallel "$(nproc)" --target watchdog watchdog-handover >&2

name=launcher-watchdog-$version-linux-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/$name
dir=$top/watchdog
mkdir -p "$dir/lib" "$dir/licenses"

# The system's C and C++ runtime, which every Linux system has: everything
# else the programs load is bundled.
runtime_re='^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libstdc\+\+\.so\.6|libgcc_s\.so\.1)$'

for program in watchdog watchdog-handover; do
  cp "$build/bin/$program" "$dir/$program"
done
while read -r soname path; do
  [[ $soname =~ $runtime_re ]] && continue
  cp -L "$path" "$dir/lib/$soname"
  echo "$path" >>"$stage/sources"
done < <(env -u LD_LIBRARY_PATH ldd "$build/bin/watchdog" "$build/bin/watchdog-handover" |
  awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' | sort -u)

chmod 0755 "$dir"/watchdog "$dir"/watchdog-handover
chmod 0644 "$dir"/lib/*
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  "$dir/watchdog" "$dir/watchdog-handover" "$dir"/lib/*
patchelf --set-rpath '$ORIGIN/lib' "$dir/watchdog" "$dir/watchdog-handover"
for lib in "$dir"/lib/*; do patchelf --set-rpath '$ORIGIN' "$lib"; done

# The licences: ours, and the Debian copyright file of every package a
# bundled library or the headers compiled into the programs (GCC's C++
# runtime) come from, with the common licence texts those files refer to.
cp LICENSE "$dir/licenses/launcher-watchdog.LICENSE"
stdcxx_header=$(echo '#include <vector>' | g++ -x c++ -E -M - | tr ' \\' '\n\n' | grep '/vector$' | head -n1)
packages=$( { cat "$stage/sources"; echo "$stdcxx_header"; } |
  while read -r file; do dpkg -S "$(realpath "$file")" 2>/dev/null || dpkg -S "$file"; done |
  cut -d: -f1 | sort -u)
# Boost's libraries share one long copyright file: later copies link to the first.
for package in $packages; do
  copyright=/usr/share/doc/$package/copyright
  same=$(for f in "$dir"/licenses/*.copyright; do cmp -s "$f" "$copyright" && basename "$f"; done | head -n1) || true
  if [[ -n $same ]]; then
    ln -s "$same" "$dir/licenses/$package.copyright"
  else
    cp -L "$copyright" "$dir/licenses/$package.copyright"
  fi
done
for text in $(grep -oh '/usr/share/common-licenses/[A-Za-z0-9.+-]*' "$dir"/licenses/*.copyright |
  sed 's/[.]$//' | sort -u); do
  [[ -f $text ]] && cp -L "$text" "$dir/licenses/$(basename "$text")"
done
cp /usr/share/common-licenses/LGPL-3 /usr/share/common-licenses/GPL-3 "$dir/licenses/"

# The oldest C library and C++ runtime it runs with: the newest symbol
# versions any of its files asks for.
newest() { objdump -T "$dir/watchdog" "$dir/watchdog-handover" "$dir"/lib/* |
  grep -o "$1_[0-9][0-9.]*" | sed "s/^$1_//" | sort -uV | tail -n1; }
glibc=$(newest GLIBC)
glibcxx=$(newest GLIBCXX)
qt_version=$("$build/bin/watchdog" --version | sed -n 's/.*Qt \([0-9.]*\).*/\1/p')

cat >"$top/README.txt" <<README
launcher-watchdog $version for Linux x86-64, self-contained

Ship the folder watchdog/ in your launcher's installation, as
<install>/watchdog/: the watchdog writes its log to <install>/logs, and
your launcher starts <install>/watchdog/watchdog (with the launcher kit) or
runs <install>/watchdog/watchdog-handover (launchers in any language; see
watchdog-handover --help and the project's README).

Needs: glibc $glibc or later, and GCC's C++ runtime (libstdc++.so.6 with
GLIBCXX_$glibcxx, libgcc_s.so.1), which every desktop Linux system has.
Every other library the programs load is in watchdog/lib and is found
through the programs' RUNPATH (\$ORIGIN/lib), whatever LD_LIBRARY_PATH holds.

Licences: watchdog/licenses holds the licence of our code
(launcher-watchdog.LICENSE) and the Debian copyright file of every library
in watchdog/lib and of the C++ runtime headers compiled into the programs,
with the licence texts they refer to.

Qt Core (watchdog/lib/libQt6Core.so.6, Qt $qt_version) is under the GNU LGPL
version 3 (licenses/LGPL-3, licenses/GPL-3). It is a shared library so that
you can replace it with your own build of a compatible Qt $qt_version Core:
put your libQt6Core.so.6 in its place; nothing else needs relinking. Its
source is Debian's source package qt6-base of the version of libqt6core6
below (apt-get source qt6-base=<version>).

The Debian packages the bundled libraries come from:
README
for package in $packages; do
  echo "  $package $(dpkg-query -W -f='${Version}' "$package")" >>"$top/README.txt"
done

mkdir -p "$build/packages"
archive=$(realpath "$build/packages")/$name.tar.gz
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" "$name"
echo "$archive"
