# Compiler and linker flags that hold for every target of the project, set
# here once so that the packages, the bundle, the tests and the Windows
# build are all compiled the same way.
if(MSVC)
  return()
endif()

# No folder of the build machine in what we ship: __FILE__ (which the log's
# C lines show through the thrown errors) and the debug information name our
# sources relative to the source tree, and the Windows dependencies relative
# to their prefix. The more specific map comes last: GCC applies the last
# one that matches.
set(_watchdog_prefix_maps "${PROJECT_SOURCE_DIR}/=")
if(WATCHDOG_WINDOWS_PREFIX)
  list(APPEND _watchdog_prefix_maps "${WATCHDOG_WINDOWS_PREFIX}/=")
endif()
list(APPEND _watchdog_prefix_maps "${PROJECT_BINARY_DIR}/=")
foreach(_watchdog_map IN LISTS _watchdog_prefix_maps)
  add_compile_options("-ffile-prefix-map=${_watchdog_map}")
endforeach()

# Debug information in .dwo files beside the objects, and what stays in the
# programs compressed: the tests copy programs into the installations they
# update, many times over, and every update ends by syncing its file system,
# so a program seven times its code's size made each test write, and wait
# for, tens of megabytes. The linker has less to copy too. ELF only: the
# Windows toolchain keeps its debug information in the executable.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>")
  add_link_options("$<$<CONFIG:Debug,RelWithDebInfo>:LINKER:--compress-debug-sections=zlib>")
endif()

# Windows programs without the link's time stamp in their header, so that a
# program linked again from the zip's relink kit is the shipped one, byte for
# byte.
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()

# Hardening on ELF systems, as Debian builds its packages (dpkg-buildflags
# with hardening=+all): position-independent executables, a read-only GOT
# resolved at start (full RELRO), stack protection, checked format strings,
# and the checked variants of the C library's buffer functions wherever the
# optimiser runs (_FORTIFY_SOURCE needs it). The sanitizers replace those
# same functions with their own, so their builds go without the checked ones.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
                      -Wformat -Werror=format-security)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  if(NOT WATCHDOG_SANITIZE AND NOT WATCHDOG_FUZZERS)
    add_compile_options(
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
endif()
