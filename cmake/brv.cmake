# Shared helpers for targets, tests and benchmarks.

set(BRV_TEST_ENV ${CMAKE_SOURCE_DIR}/scripts/test-env.sh)

# brv_add_test(name SOURCES a.cpp ... LIBS lib ... [TIMEOUT s] [LABELS l ...] [PROCESSORS n] [PREFIX p])
# One GoogleTest executable; every test case runs as its own ctest test with a
# private TMPDIR and a timeout, so parallel runs never share lock files or hang.
# PROCESSORS: how many of ctest's -j slots one case takes (heavy cases that
# spawn many processes or a browser), so a busy run does not starve them.
# PREFIX: put before every case's name, for a second build of the same cases.
function(brv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${BRV_TEST_ENV})
  # An empty value would shift the property list, so LABELS only when given.
  set(props TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${props})
endfunction()

# brv_add_bench(name SOURCES a.cpp ... LIBS lib ...)
function(brv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()
