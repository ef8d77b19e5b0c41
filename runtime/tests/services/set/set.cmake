# The settings ports through IPC. Every case runs in a process of its own
# (fresh profile from the case's settings).
brv_add_test(services_set_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
