# Memory and information supervisor calls, shared/transfer/physical memory,
# spin hints and the busy-mutex replacement, starvation guard.
target_sources(brv_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/svc_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shmem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/starve.cpp
)

