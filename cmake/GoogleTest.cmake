# GoogleTest: Debian's package natively; built from Debian's sources in
# /usr/src/googletest for the Windows cross build.
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # List the tests when ctest runs, not after each link: listing runs the
  # .exe under Wine, which belongs in the environment (prefix, server) that
  # the test run sets up, not in every build.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  # GoogleTest 1.11 and later define these names themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
  endif()
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# watchdog_add_test(<name> SOURCES <files...> [LIBS <targets...>]
#                   [LABELS <labels...>])
# One test executable, discovered test by test by CTest. Its tests carry the
# LABELS: "slow" marks the ones that `ctest -LE slow` leaves out of a quick
# local run (CI runs everything).
function(watchdog_add_test name)
  # SESSION_LOCK: the tests take the watchdog's single-instance lock. On
  # POSIX each test program has a runtime directory, and so a lock, of its
  # own; on Windows the lock is the session's (all tests under one Wine
  # server share it), so those tests run one at a time.
  cmake_parse_arguments(ARG "SESSION_LOCK" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # A test with its own main() (for helper modes) keeps it: the archive
  # member with gtest_main is then never pulled in.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # A crash fails the program visibly, under Wine too.
  if(TARGET test_crash_exit)
    target_link_libraries(${name} PRIVATE test_crash_exit)
  endif()
  # The programs on the product's code convert paths as UTF-8, like the
  # product; the OS layer's own tests have no such conversion to set up.
  if(TARGET test_utf8_paths AND NOT name STREQUAL "platform_test")
    target_link_libraries(${name} PRIVATE test_utf8_paths test_system_faults)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  watchdog_warnings(${name})
  # A slow test may take its time where every process start is slow (Wine),
  # or every sync (a machine still writing back a build's output).
  set(timeout 600)
  if("slow" IN_LIST ARG_LABELS)
    set(timeout 1800)
  endif()
  # Every process of an instrumented build starts and runs several times
  # slower, and a table of watchdog runs starts dozens.
  if(WATCHDOG_SANITIZE)
    math(EXPR timeout "${timeout} * 3")
  endif()
  set(properties TIMEOUT ${timeout})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SESSION_LOCK AND WIN32)
    list(APPEND properties RESOURCE_LOCK watchdog_session_lock)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
