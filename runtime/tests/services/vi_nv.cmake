# The GPU driver and display services through IPC. Every case runs in a
# process of its own (fresh driver and display state).
brv_add_test(services_nvdrv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_nv/nvdrv_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
brv_add_test(services_vi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_nv/vi_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
