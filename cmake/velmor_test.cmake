# Where the tests find the checkout and the build, for the few that need them: a generated header
# that only those include. As a compile definition on every test, this checkout's absolute path
# would be in every test's command line and ccache could share no test object between checkouts.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test_support/velmor_test_paths.h @ONLY CONTENT
[=[#pragma once
#define VELMOR_TEST_SOURCE_DIR "@PROJECT_SOURCE_DIR@"
#define VELMOR_TEST_BUILD_DIR "@PROJECT_BINARY_DIR@"
]=])

# velmor_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS unit|integration|e2e] [TIMEOUT s])
# One GoogleTest binary; each test case becomes its own CTest test.
function(velmor_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE velmor_options ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # velmor_test_paths.h: also as compile-time constants, since a list-valued ENVIRONMENT does not
  # survive test discovery.
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_BINARY_DIR}/test_support)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velmor_fuzz(NAME <name> SOURCES <files...> LIBS <targets...> [MAX_LEN <bytes>]): libFuzzer target, built
# with VELMOR_FUZZ=ON (clang). MAX_LEN is the longest input tried (libFuzzer's own default, 4096, when
# absent): targets that read requests need one above the limits they guard.
function(velmor_fuzz)
  cmake_parse_arguments(F "" "NAME;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT VELMOR_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE velmor_options ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY VELMOR_FUZZ_TARGETS ${F_NAME})
  set_property(GLOBAL PROPERTY VELMOR_FUZZ_MAX_LEN_${F_NAME} "${F_MAX_LEN}")
endfunction()
