# The file-system proxy, its objects and the save data records, driven as the
# game drives them. Every case runs in a process of its own (fresh profile,
# file-system state and handle table).
set(FSP_TEST_LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games)
brv_add_test(savedata_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/savedata_records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/savedata_ipc_test.cpp
  LIBS ${FSP_TEST_LIBS}
  TIMEOUT 60)
brv_add_test(fsp_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fsp_proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fsp_objects_test.cpp
  LIBS ${FSP_TEST_LIBS}
  TIMEOUT 60)
