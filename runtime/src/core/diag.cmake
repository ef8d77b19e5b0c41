# Configuration, log, gauges, thread registry, frame trace, render split, hitch monitor,
# the priority-lending mutex.
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gauge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftrace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hitch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lend_mutex.cpp
)
