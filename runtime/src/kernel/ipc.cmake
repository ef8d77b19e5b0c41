# HIPC messages, the service framework and its transport, the service
# manager, supervisor-call dispatch and the thread and synchronisation calls.
target_sources(brv_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sleep.cpp
)
