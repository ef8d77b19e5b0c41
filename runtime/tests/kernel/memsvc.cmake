# Memory and information calls, shared/transfer/physical memory, spin hints,
# the busy-mutex replacement and the starvation guard. Every case runs in a
# process of its own: the heap, the memory records and the once-read
# settings are process-wide.
brv_add_test(memsvc_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/memsvc_memory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memsvc_shmem_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memsvc_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memsvc_spin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memsvc_starve_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_core brv_tt brv_games
  TIMEOUT 60)
