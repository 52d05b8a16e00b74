# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the files it installed for the
# .deb packages, before it packs them: adds what Debian asks of a package and
# what `cmake --install` has no place for.
#   both:     /usr/share/doc/<package>/copyright and changelog.gz
#   programs: the README and docs/ moved to /usr/share/doc/launcher-watchdog,
#             the manual pages, watchdog-handover on PATH (/usr/bin), and
#             the watchdog's ../logs as a link to /var/log/launcher-watchdog
#             (made by the postinst script, removed on purge)
#   kit:      the static libraries without their debug information
# Binaries and archives also lose the compiler's .comment notes, as Debian's
# own packaging tools strip them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(prefix usr/lib/launcher-watchdog)

function(gzip_into source destination)
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${destination}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endfunction()

function(add_package_docs root package)
  set(doc ${root}/usr/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_WATCHDOG_DEBIAN_DIR}/copyright ${doc}/copyright)
  gzip_into(${CPACK_WATCHDOG_DEBIAN_DIR}/changelog ${doc}/changelog.gz)
endfunction()

set(runtime ${CPACK_TEMPORARY_DIRECTORY}/Runtime)
set(development ${CPACK_TEMPORARY_DIRECTORY}/Development)

if(IS_DIRECTORY ${runtime})
  add_package_docs(${runtime} launcher-watchdog)
  file(COPY ${runtime}/${prefix}/share/doc/watchdog/
    DESTINATION ${runtime}/usr/share/doc/launcher-watchdog)
  file(REMOVE_RECURSE ${runtime}/${prefix}/share)

  foreach(page launcher-watchdog watchdog-handover)
    if(NOT EXISTS ${CPACK_WATCHDOG_MAN_DIR}/${page}.1)
      message(FATAL_ERROR "${page}.1 is missing: build the man_pages target (needs help2man)")
    endif()
    file(MAKE_DIRECTORY ${runtime}/usr/share/man/man1)
    gzip_into(${CPACK_WATCHDOG_MAN_DIR}/${page}.1 ${runtime}/usr/share/man/man1/${page}.1.gz)
  endforeach()

  file(MAKE_DIRECTORY ${runtime}/usr/bin)
  file(CREATE_LINK ../lib/launcher-watchdog/bin/watchdog-handover
    ${runtime}/usr/bin/watchdog-handover SYMBOLIC)
  foreach(program watchdog watchdog-handover)
    execute_process(COMMAND ${CPACK_WATCHDOG_STRIP} --remove-section=.comment --remove-section=.note
      ${runtime}/${prefix}/bin/${program} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "strip ${program} failed")
    endif()
  endforeach()
  file(CREATE_LINK /var/log/launcher-watchdog ${runtime}/${prefix}/logs SYMBOLIC)
endif()

if(IS_DIRECTORY ${development})
  add_package_docs(${development} launcher-watchdog-dev)
  file(GLOB archives ${development}/${prefix}/lib/*.a)
  foreach(archive IN LISTS archives)
    execute_process(COMMAND ${CPACK_WATCHDOG_STRIP} --strip-debug --remove-section=.comment
      --enable-deterministic-archives
      ${archive} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "strip ${archive} failed")
    endif()
  endforeach()
endif()
