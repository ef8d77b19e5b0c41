# Configuration, log, gauges, thread registry, frame trace, render split, hitch monitor.
brv_add_test(diag_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/diag_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_gauge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_threads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_ftrace_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_split_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_hitch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_lend_mutex_test.cpp
  LIBS brv_core
  TIMEOUT 60)
