# Cross build for 64-bit Windows with mingw-w64 (Debian's -posix compilers:
# their thread model is the one GoogleTest needs), tests run under Wine.
#
# The whole project needs Boost and QtCore built for Windows; give their
# prefix (what scripts/windows-deps.sh prints) as WATCHDOG_WINDOWS_PREFIX:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DWATCHDOG_WINDOWS_PREFIX=$(scripts/windows-deps.sh --print)
# The OS layer alone needs neither:
#   cmake -S . -B build-win-platform -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DWATCHDOG_PLATFORM_ONLY=ON
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Packages are looked up only below the find roots, never in the host's
# /usr: a host Boost or Qt found by mistake would link nothing but errors.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(WATCHDOG_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${WATCHDOG_WINDOWS_PREFIX}")
  if(NOT Boost_DIR)
    file(GLOB _watchdog_boost_dir "${WATCHDOG_WINDOWS_PREFIX}/lib/cmake/Boost-*")
    set(Boost_DIR "${_watchdog_boost_dir}" CACHE PATH "Boost for Windows")
  endif()
  if(NOT Qt6_DIR)
    set(Qt6_DIR "${WATCHDOG_WINDOWS_PREFIX}/lib/cmake/Qt6" CACHE PATH "Qt 6 for Windows")
  endif()
endif()
# OpenSSL's libcrypto, static, from its own prefix (scripts/windows-crypto.sh).
if(WATCHDOG_WINDOWS_CRYPTO_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${WATCHDOG_WINDOWS_CRYPTO_PREFIX}")
  set(OPENSSL_ROOT_DIR "${WATCHDOG_WINDOWS_CRYPTO_PREFIX}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
# try_compile() projects read this file again: hand them the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WATCHDOG_WINDOWS_PREFIX
  WATCHDOG_WINDOWS_CRYPTO_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC's interprocedural register allocation (-fipa-ra, on from -O2) lets a
# caller keep values in call-clobbered registers across a call to a function
# of its own translation unit that it has seen does not touch them. For
# template and inline functions (COMDAT sections) mingw-w64's GCC does this
# too, yet the linker keeps one copy of each from whichever object comes
# first, compiled elsewhere with other registers: a static QtCore's
# QRandomGenerator wrote through a register that this project's own copy of
# std::mt19937's code had changed. Our code is compiled without it; the
# static libraries need the same (see scripts/windows-deps.sh).
set(CMAKE_C_FLAGS_INIT "-fno-ipa-ra")
set(CMAKE_CXX_FLAGS_INIT "-fno-ipa-ra")

# The executables need nothing but Windows' own DLLs at run time: no
# libgcc, libstdc++ or winpthread DLLs to ship next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests run the .exe files through Wine. Debian 12
# has no wine64 on PATH; this is its launcher.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
