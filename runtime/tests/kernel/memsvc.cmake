# Memory and information calls, shared/transfer/physical memory, spin hints,
# the busy-mutex replacement and the starvation guard. Every case runs in a
# process of its own: the heap, the memory records and the once-read
# settings are process-wide.
target_sources(kernel_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/memsvc_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memsvc_shmem_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memsvc_info_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memsvc_spin_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memsvc_starve_test.cpp)
