# Tests of the host layer's system half: processes, files, virtual memory,
# modules and host queries, sockets, real-time policy.
brv_add_test(win_system_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/system_vm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_socket_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_rtpolicy_test.cpp
  LIBS brv_win
  TIMEOUT 60)
# Its own executable: a case reads the executable's name back.
brv_add_test(win_system_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_host_test.cpp LIBS brv_win brv_fixtures TIMEOUT 60)
