# File-system proxy, its objects, save data records and meta files.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fs_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fsp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fsp_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_data.cpp
)
