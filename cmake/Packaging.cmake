# Packages made with CPack (`cpack` in the build directory, or
# scripts/package.sh, which also checks them):
#   Linux:   launcher-watchdog_<version>_<arch>.deb      the programs, the docs
#            launcher-watchdog-dev_<version>_<arch>.deb  the launcher kit for CMake
#            both under /opt/launcher-watchdog: the watchdog writes its log to
#            ../logs beside its own directory, which must not be /usr.
#   Windows: launcher-watchdog-<version>-win64.zip       the programs and the kit
set(CPACK_PACKAGE_NAME launcher-watchdog)
set(CPACK_PACKAGE_VENDOR "Launcher watchdog developers")
set(CPACK_PACKAGE_CONTACT "Launcher watchdog developers <watchdog@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Self-update watchdog for desktop launchers: applies a staged update and restarts the launcher")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # One zip with everything, the programs at bin/.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/launcher-watchdog)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME launcher-watchdog)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Self-update watchdog for desktop launchers
 A launcher that has staged an update of its own files starts the watchdog,
 hands it a document on standard input and exits; the watchdog applies the
 update and starts the launcher again. watchdog-handover does the hand-over
 for launchers written in any language.")
  # The shared Boost and Qt libraries the programs need, as dpkg finds them.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME launcher-watchdog-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Launcher kit of the self-update watchdog
 Static libraries, headers and the CMake package (find_package(watchdog),
 target watchdog::launcher_kit) with which a C++ launcher stages an update
 and hands over to the watchdog.")
  # Its package config names the programs, and a launcher built with it
  # compiles against these headers and links these libraries.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "launcher-watchdog (= ${PROJECT_VERSION}), libboost-dev (>= 1.74), libboost-filesystem-dev (>= 1.74), libboost-system-dev (>= 1.74), libboost-serialization-dev (>= 1.74), libboost-regex-dev (>= 1.74), libboost-thread-dev (>= 1.74), libboost-date-time-dev (>= 1.74), qt6-base-dev")
endif()

include(CPack)
cpack_add_component(Runtime DISPLAY_NAME "watchdog and watchdog-handover")
cpack_add_component(Development DISPLAY_NAME "launcher kit" DEPENDS Runtime)
