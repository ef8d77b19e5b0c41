# Guest address space and write watch. Every test case runs in its own
# process (ctest): the address space is laid out once per process.
foreach(t space ww)
  brv_add_test(mem_${t}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mem_${t}_test.cpp
    LIBS brv_kernel brv_fixtures TIMEOUT 120 LABELS loader)
endforeach()
