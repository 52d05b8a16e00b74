# watchdog_windows_manifest(<target> <description>)
# Embeds the application manifest (cmake/windows/program.manifest.in) into the
# Windows program <target>: which Windows versions it was made for (so that
# the version calls answer truthfully), that it runs as its invoker, and that
# it is aware of long paths. Does nothing on other systems.
function(watchdog_windows_manifest target description)
  if(NOT WIN32)
    return()
  endif()
  set(WATCHDOG_MANIFEST_NAME ${target})
  set(WATCHDOG_MANIFEST_DESCRIPTION "${description}")
  set(WATCHDOG_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in
                 ${WATCHDOG_MANIFEST_FILE} @ONLY)
  if(MSVC)
    # MSVC's linker writes a manifest of its own and merges the listed ones
    # into it; a second one as a resource would clash with it.
    target_sources(${target} PRIVATE ${WATCHDOG_MANIFEST_FILE})
  else()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest.rc)
    # The compiled resource changes with the manifest, which it only names.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest.rc
                                PROPERTIES OBJECT_DEPENDS ${WATCHDOG_MANIFEST_FILE})
  endif()
endfunction()
