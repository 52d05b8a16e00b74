# Packages made with CPack (`cpack` in the build directory, or
# scripts/package.sh, which also checks them):
#   Linux:   launcher-watchdog_<version>_<arch>.deb      the programs, the docs
#            launcher-watchdog-dev_<version>_<arch>.deb  the launcher kit for CMake
#            both under /usr/lib/launcher-watchdog, the prefix the kit's CMake
#            package is found in; cmake/DebianStage.cmake adds what Debian
#            asks of a package (see there).
#   Windows: launcher-watchdog-<version>-win64.zip       the programs and the kit,
#            the licences and the relink kit (the relink_kit target makes the
#            kit, cmake/ZipStage.cmake adds both).
# The self-contained Linux bundle is made by scripts/linux-bundle.sh.
set(CPACK_PACKAGE_NAME launcher-watchdog)
set(CPACK_PACKAGE_VENDOR "Launcher watchdog developers")
set(CPACK_PACKAGE_CONTACT "Launcher watchdog developers <watchdog@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-update watchdog for desktop launchers")
  # One zip with everything, the programs at bin/.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  # The licences and the relink kit join the installed files.
  set(CPACK_WATCHDOG_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_WATCHDOG_RELINK_KIT ${PROJECT_BINARY_DIR}/relink-kit)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZipStage.cmake)
  add_custom_target(relink_kit
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/relink-kit.sh ${PROJECT_BINARY_DIR}
            ${CPACK_WATCHDOG_RELINK_KIT}
    DEPENDS watchdog watchdog-handover
    COMMENT "Relink kit of watchdog.exe and watchdog-handover.exe"
    VERBATIM)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr/lib/launcher-watchdog)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Copyright, changelog, manual pages, the command on PATH, stripped
  # archives: added to each package's files after CPack installed them.
  set(CPACK_WATCHDOG_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
  set(CPACK_WATCHDOG_MAN_DIR ${WATCHDOG_MAN_DIR})
  set(CPACK_WATCHDOG_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianStage.cmake)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME launcher-watchdog)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
  # The first line is the synopsis (CPack would put a shared summary above
  # it, so none is set here). CPack indents the other lines itself: written flush left they show as a
  # paragraph, a lone "." is an empty line.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "self-update watchdog for desktop launchers
A launcher that has staged an update of its own files starts the watchdog,
hands it a short XML document on standard input and exits. The watchdog
waits until the launcher has ended, moves the staged files into the
installation, deletes what the update removes, records the new component
versions and starts the launcher again with its working directory and
arguments. A failed update leaves the installation as it was or says what
it left.
.
The command watchdog-handover stages an update and hands it over, for
launchers written in any language. Launchers ship their own copy of the
watchdog program, which this package keeps under /usr/lib/launcher-watchdog.")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  # The shared Boost and Qt libraries the programs need, as dpkg finds them.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME launcher-watchdog-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "launcher kit of the self-update watchdog
Static libraries, headers and a CMake package with which a C++ launcher
stages an update of its own files and hands it over to the watchdog:
find_package(watchdog) with /usr/lib/launcher-watchdog on
CMAKE_PREFIX_PATH, then link the target watchdog::launcher_kit.")
  # Its package config names the programs, and a launcher built with it
  # compiles against these headers and links these libraries.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "launcher-watchdog (= ${PROJECT_VERSION}), libboost-dev (>= 1.74), libboost-filesystem-dev (>= 1.74), libboost-system-dev (>= 1.74), libboost-serialization-dev (>= 1.74), libboost-regex-dev (>= 1.74), libboost-thread-dev (>= 1.74), libboost-date-time-dev (>= 1.74), qt6-base-dev, libssl-dev (>= 3.0), liburing-dev (>= 2.3)")
endif()

include(CPack)
cpack_add_component(Runtime DISPLAY_NAME "watchdog and watchdog-handover")
cpack_add_component(Development DISPLAY_NAME "launcher kit" DEPENDS Runtime)
