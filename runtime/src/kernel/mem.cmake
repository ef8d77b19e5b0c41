# Guest address space and write watch.
target_sources(brv_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ww.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mem_hold.cpp
)
