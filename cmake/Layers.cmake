# The layers of MainLogic, one static library per folder, each built on the
# ones below it only:
#   platform  MainLogic/Platform      the OS calls
#   base      MainLogic/Base          UTF-8 text, file streams, the program path
#   core      MainLogic/Core          exceptions, the log, the environment report
#   misc      MainLogic/Misc          archives, checksums, retries, file tools
#   process   MainLogic/Core/Process  locks, waits, processes
#   patcher   MainLogic/Patcher       the finalize of a staged update, with
#             MainLogic/Verify        the check of the publisher's signature,
#                                     which it calls and which calls it
# A library's sources and users find the headers of a layer through that
# layer's own include root in the build tree, which holds links to that
# folder's headers and nothing else: a header of a higher layer is not on the
# include path of a lower one, so an include that runs back up the layers
# fails the build. The installed headers keep the source tree's paths.

# The include root of the layer `name`: <build>/layers/<name>, in which
# MainLogic/<folder> holds links to the headers of <folder> and its Detail
# folder (not those of the folders below it, which are layers of their own).
# Further folders after `folder` join the same root.
function(watchdog_layer_root name folder out)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  foreach(each IN ITEMS ${folder} ${ARGN})
    set(source ${PROJECT_SOURCE_DIR}/MainLogic/${each})
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.h ${source}/Detail/*.h)
    foreach(header IN LISTS headers)
      get_filename_component(directory ${root}/MainLogic/${each}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${directory})
      file(CREATE_LINK ${source}/${header} ${root}/MainLogic/${each}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# A static library of the layer `name` from the sources of MainLogic/<folder>,
# which sees its own headers and those of the libraries it links PUBLIC (and
# those of the folders ALSO names, whose CMakeLists add their sources).
function(watchdog_layer name folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;ALSO" ${ARGN})
  watchdog_layer_root(${name} ${folder} root ${ARG_ALSO})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${root}> $<INSTALL_INTERFACE:include/watchdog>)
  if(ARG_LINKS)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
  watchdog_warnings(${name})
endfunction()
