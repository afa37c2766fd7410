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
