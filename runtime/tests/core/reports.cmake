# Crash and freeze reports, watchdog, memory guard, profiler, symbols, trace
# sites. Fatal paths run in a private copy of the test guest `brv`.
add_executable(brv_reports_guest ${CMAKE_CURRENT_LIST_DIR}/reports_guest/main.cpp)
target_link_libraries(brv_reports_guest PRIVATE brv_test_guest Threads::Threads)
set_target_properties(brv_reports_guest PROPERTIES
  OUTPUT_NAME brv
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/reports_guest)

brv_add_test(reports_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/reports_symbols_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reports_profiler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reports_watchdog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reports_frametimes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reports_crash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reports_memguard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reports_tracesite_test.cpp
  LIBS brv_test_guest
  TIMEOUT 60)
target_include_directories(reports_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(reports_test PRIVATE BRV_REPORTS_GUEST="$<TARGET_FILE:brv_reports_guest>")
add_dependencies(reports_test brv_reports_guest)
