# Manual pages of the two programs, made from their own --help and --version
# output by help2man at build time, so that the page and the program's usage
# text can't drift apart. Built where the programs run (not when cross
# compiling) and help2man is there; the Debian packages need them.
#   launcher-watchdog.1  the watchdog (named for the package: Debian's own
#                        watchdog daemon has the page watchdog(8))
#   watchdog-handover.1  the hand-over command
find_program(WATCHDOG_HELP2MAN help2man)
set(WATCHDOG_MAN_DIR ${PROJECT_BINARY_DIR}/man)
if(WATCHDOG_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  function(watchdog_man_page page target synopsis)
    set(output ${WATCHDOG_MAN_DIR}/${page}.1)
    # What --help can't say: where the packaged files are, related pages.
    set(include ${PROJECT_SOURCE_DIR}/packaging/man/${page}.h2m)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${WATCHDOG_MAN_DIR}
      COMMAND ${WATCHDOG_HELP2MAN} --no-info --section=1 --name=${synopsis}
              --version-string=${PROJECT_VERSION}
              --include=${include} --output=${output} $<TARGET_FILE:${target}>
      DEPENDS ${target} ${include}
      COMMENT "Manual page ${page}(1) from ${target} --help"
      VERBATIM)
    set(WATCHDOG_MAN_PAGES ${WATCHDOG_MAN_PAGES} ${output} PARENT_SCOPE)
  endfunction()
  watchdog_man_page(launcher-watchdog watchdog
    "applies a launcher's staged update and starts the launcher again")
  watchdog_man_page(watchdog-handover watchdog-handover
    "stages a launcher's update and hands it over to the watchdog")
  add_custom_target(man_pages ALL DEPENDS ${WATCHDOG_MAN_PAGES})
endif()
