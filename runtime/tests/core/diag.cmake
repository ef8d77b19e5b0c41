# Configuration, log, gauges, thread registry, frame trace, render split, hitch monitor.
foreach(t config log gauge threads ftrace split hitch)
  brv_add_test(diag_${t}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/diag_${t}_test.cpp LIBS brv_core TIMEOUT 60)
endforeach()
