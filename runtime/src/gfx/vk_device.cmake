# The Vulkan device. volk is compiled in, its entry-point variables hidden
# inside the runtime so they never stand in for the loader's or a layer's
# exported functions of the same names.
find_file(BRV_VOLK_SOURCE volk.c REQUIRED)
set_source_files_properties(${BRV_VOLK_SOURCE} PROPERTIES COMPILE_OPTIONS "-fvisibility=hidden")
target_sources(brv_gfx PRIVATE
  ${BRV_VOLK_SOURCE}
  ${CMAKE_CURRENT_LIST_DIR}/vk_checkpoints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_gauges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_gpus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_lost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_messages.cpp
)
target_compile_definitions(brv_gfx PUBLIC VK_NO_PROTOTYPES)
# The window layer gives the surface, the instance extensions and the hint.
target_link_libraries(brv_gfx PUBLIC brv_window ${CMAKE_DL_LIBS})
# Vulkan records are written {sType} with the rest zero.
target_compile_options(brv_gfx PRIVATE -Wno-missing-field-initializers)
