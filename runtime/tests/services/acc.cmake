# The account services through IPC. Every case runs in a process of its own.
brv_add_test(services_acc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acc_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
