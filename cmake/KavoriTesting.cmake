# kavori_add_gtest(NAME SOURCES... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s])
# Test programs find the build tree through the KAVORI_BUILD_DIR macro (kavori_test_support);
# Qt test programs choose their own platform plugin (offscreen) before creating the application.
# Builds one GoogleTest program that ends through kavori's test main (std::_Exit after the
# results are written) and registers its cases with CTest.
if(CMAKE_CROSSCOMPILING)
  # No prebuilt GoogleTest for the target: build it from Debian's sources (package googletest)
  # with the same toolchain. It defines GTest::gtest.
  set(KAVORI_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
      "GoogleTest sources built for cross builds")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KAVORI_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

function(kavori_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kavori_test_support GTest::gtest ${ARG_LIBS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  # Listing a program's tests starts it once; under wine, on a busy machine, a program that loads
  # the Qt DLLs can take longer than the default 5 s for that.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()
