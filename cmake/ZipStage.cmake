# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the files it installed for the
# Windows zip, before it packs them. The programs carry Boost, Qt Core and
# the MinGW-w64 and GCC runtimes statically, so the zip adds
#   share/doc/watchdog/licenses/  the licence of each (the host's Debian
#                                 copyright files of the MinGW-w64 toolchain
#                                 and of Qt's source package)
#   relink/                       the relink kit of the LGPL for Qt Core,
#                                 made by the relink_kit target
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
set(top ${CPACK_TEMPORARY_DIRECTORY})
if(NOT IS_DIRECTORY ${top}/bin)
  message(FATAL_ERROR "no bin/ in ${top}")
endif()
if(NOT IS_DIRECTORY ${CPACK_WATCHDOG_RELINK_KIT})
  message(FATAL_ERROR "${CPACK_WATCHDOG_RELINK_KIT} is missing: build the relink_kit target first")
endif()

set(licenses ${top}/share/doc/watchdog/licenses)
file(MAKE_DIRECTORY ${licenses})
set(sources
  ${CPACK_WATCHDOG_SOURCE_DIR}/LICENSE launcher-watchdog.LICENSE
  ${CPACK_WATCHDOG_SOURCE_DIR}/packaging/licenses/README-windows.txt README.txt
  ${CPACK_WATCHDOG_SOURCE_DIR}/packaging/licenses/BSL-1.0.txt BSL-1.0.txt
  /usr/share/common-licenses/LGPL-3 LGPL-3
  /usr/share/common-licenses/GPL-3 GPL-3
  /usr/share/doc/libqt6core6/copyright qt6-base.copyright
  /usr/share/doc/libssl3/copyright openssl.copyright
  /usr/share/common-licenses/Apache-2.0 Apache-2.0
  /usr/share/doc/mingw-w64-x86-64-dev/copyright mingw-w64.copyright
  /usr/share/doc/gcc-mingw-w64-base/copyright gcc-mingw-w64.copyright)
while(sources)
  list(POP_FRONT sources source name)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "licence ${source} is missing")
  endif()
  file(COPY_FILE ${source} ${licenses}/${name})
endwhile()

file(COPY ${CPACK_WATCHDOG_RELINK_KIT}/ DESTINATION ${top}/relink)
