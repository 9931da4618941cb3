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
  # Also as compile-time constants: a list-valued ENVIRONMENT does not survive test discovery.
  target_compile_definitions(${T_NAME} PRIVATE VELMOR_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               VELMOR_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velmor_fuzz(NAME <name> SOURCES <files...> LIBS <targets...>): libFuzzer target, built with VELMOR_FUZZ=ON (clang).
function(velmor_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VELMOR_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE velmor_options ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY VELMOR_FUZZ_TARGETS ${F_NAME})
endfunction()
