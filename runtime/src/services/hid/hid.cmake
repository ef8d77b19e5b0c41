# HID service: the input source seam, the shared memory and its sampler,
# the commands of port "hid".
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/input_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_server.cpp
)
