# Helpers shared by every folder: one test executable per module, labelled for CTest.
include_guard(GLOBAL)
include(PluginPlatform)

if(PLUGIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Node.js runs the independent Arrow reader (apache-arrow) in the tests.
  find_program(NODE_EXECUTABLE NAMES node nodejs DOC "Node.js for the independent Arrow reader")
  if(NOT NODE_EXECUTABLE)
    # Those tests then fail and say why; they must not be skipped.
    set(NODE_EXECUTABLE node)
  endif()
endif()
if(PLUGIN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# plugin_add_test(<name> SOURCES ... LIBS ... [LABEL unit|integration] [TIMEOUT s])
function(plugin_add_test name)
  if(NOT PLUGIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PLUGIN_TEST_EMULATOR="${PLUGIN_TEST_EMULATOR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "PLUGIN_TEST_EMULATOR=${PLUGIN_TEST_EMULATOR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# plugin_add_bench(<name> SOURCES ... LIBS ...)
function(plugin_add_bench name)
  if(NOT PLUGIN_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01)
  set_tests_properties(${name} PROPERTIES LABELS bench)
endfunction()

# plugin_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# A fuzz target: <stem>_fuzz.cc defines LLVMFuzzerTestOneInput. With
# PLUGIN_FUZZ (clang only) it links libFuzzer and is a fuzzer: run it as
# `<name> <dir>` to fuzz, growing the corpus in <dir>. Otherwise it links the
# replay main, and CTest runs every file of <dir> through it (label fuzz), so
# the corpus and every crash kept in it are an ordinary test under gcc.
option(PLUGIN_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
function(plugin_add_fuzzer name)
  if(NOT PLUGIN_BUILD_TESTS AND NOT PLUGIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(PLUGIN_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "PLUGIN_FUZZ needs clang (libFuzzer)")
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/testing/fuzz_replay_main.cc)
  endif()
  if(PLUGIN_BUILD_TESTS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
    if(PLUGIN_FUZZ)
      # One pass over the corpus without fuzzing.
      add_test(NAME ${name} COMMAND ${name} -runs=0 ${corpus})
    else()
      add_test(NAME ${name} COMMAND ${name} ${corpus})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()
