# The GPU core's tables: NVN enum maps, the format table and its device
# guard, and the driver constant banks.
target_sources(brv_nvn_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/enum_maps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_banks.cpp
)
# The format guard asks the Vulkan device.
target_link_libraries(brv_nvn_gpu PUBLIC brv_gfx)
