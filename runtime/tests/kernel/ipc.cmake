# HIPC messages, the IPC transport and service framework, request buffers, the service
# manager, supervisor-call dispatch and the thread and synchronisation calls.
# Every case runs in a process of its own (fresh handle table, statistics
# and once-read settings).
target_sources(kernel_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ipc_hipc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_service_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_request_test.cpp)
target_sources(kernel_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/svc_dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_thunk_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_sleep_test.cpp)
