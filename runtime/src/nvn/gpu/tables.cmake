# The GPU core's tables: NVN enum maps, the format table and its device
# guard, and the driver constant banks. (The compute bank's offset table,
# compute_table.cpp, comes in with the shader cache, which reads it.)
target_sources(brv_nvn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/enum_maps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_banks.cpp
)
# The format guard asks the Vulkan device.
target_link_libraries(brv_nvn PUBLIC brv_gfx)
