# Kernel objects and handles, guest threads, synchronisation, the system
# counter with the test harness's clock interface, precise waits and host
# scheduling.
target_sources(brv_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/kobject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/determinism.cpp
  ${CMAKE_CURRENT_LIST_DIR}/precise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sched.cpp
)

