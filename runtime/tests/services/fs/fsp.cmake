# The file-system proxy, its objects and the save data records, driven as the
# game drives them. Every case runs in a process of its own (fresh profile,
# file-system state and handle table).
target_sources(services_ipc_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/savedata_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/savedata_ipc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fsp_proxy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fsp_objects_test.cpp)
