# Kernel objects and handles, guest threads, synchronisation, the system
# counter, precise waits, host scheduling and what the kernel takes from its
# neighbours.
# Every case runs in a process of its own, so cases may rely on fresh
# process-wide tables (the first handle, the first thread id).
brv_add_test(kernel_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kernel_handles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel_sync_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel_arbiter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel_counter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel_sched_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel_neighbours_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games brv_fixtures
  TIMEOUT 60)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/kernel_arbiter_test.cpp
)
