#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12's packages.
# Idempotent: when everything is present it only checks and returns.
#   scripts/install-deps.sh           native build, tests (python3 runs the
#                                     README's example), benchmark, fuzzer,
#                                     the Debian packages' checks and the bundle
#   scripts/install-deps.sh --windows adds the mingw-w64 cross compiler and Wine
set -euo pipefail

packages=(
  cmake ninja-build g++
  libboost-dev libboost-filesystem-dev libboost-system-dev
  libboost-serialization-dev libboost-regex-dev libboost-thread-dev
  libboost-date-time-dev
  qt6-base-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev clang-format-14 clang-tidy-14
  lintian help2man patchelf man-db
  python3
  # The update's check: libcrypto; the signing tool and the digest baseline
  # for the tests and the benchmark.
  libssl-dev openssl minisign
  # Reading many small staged files with few system calls (io_uring).
  liburing-dev
)
if [[ "${1:-}" == "--windows" ]]; then
  # The -posix compilers only: the plain mingw-w64 packages switch the default
  # thread model to win32, and GoogleTest no longer builds with it.
  packages+=(g++-mingw-w64-x86-64-posix wine64 wine unzip file)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
