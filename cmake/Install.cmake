# What `cmake --install` puts in place, for launcher developers:
#   bin/       watchdog, watchdog-handover                   (component Runtime)
#   lib/       the launcher kit and the static libraries it   (component Development)
#              is built from
#   include/watchdog/  their headers, under the paths the sources use
#   lib/cmake/watchdog/ the package: find_package(watchdog) then
#              target_link_libraries(<launcher> PRIVATE watchdog::launcher_kit)
#   share/doc/watchdog/ the README and the format pages (docs/)      (component Runtime)
# The kit's own libraries are installed as they are rather than folded into
# one archive: the imported targets then carry their real link order, and
# Boost and Qt come from the consumer's find_package, so that a launcher
# built against other copies of them links each copy once.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WATCHDOG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/watchdog)

install(TARGETS watchdog watchdog-handover
  EXPORT watchdogTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
set_target_properties(watchdog-handover PROPERTIES EXPORT_NAME handover)

install(TARGETS launcher_kit watchdog_info mainlogic mainlogic_patcher mainlogic_process
  mainlogic_misc mainlogic_core mainlogic_base platform
  EXPORT watchdogTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

# Every header the kit's header reaches, and the rest of the library's, so
# that a launcher can catch the library's errors and read its records too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/MainLogic
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/watchdog COMPONENT Development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/tools/launcher_kit/LauncherKit.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/watchdog/tools/launcher_kit COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/tools/watchdog/WatchDogInfo.h
  ${PROJECT_SOURCE_DIR}/tools/watchdog/LauncherWait.h
  ${PROJECT_SOURCE_DIR}/tools/watchdog/RunResult.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/watchdog/tools/watchdog COMPONENT Development)

install(EXPORT watchdogTargets
  NAMESPACE watchdog::
  DESTINATION ${WATCHDOG_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/watchdogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/watchdogConfig.cmake
  INSTALL_DESTINATION ${WATCHDOG_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/watchdogConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/watchdogConfig.cmake
  ${PROJECT_BINARY_DIR}/watchdogConfigVersion.cmake
  DESTINATION ${WATCHDOG_CMAKE_DIR} COMPONENT Development)

install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT Runtime)
