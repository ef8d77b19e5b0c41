# The texture pipeline: guest layouts and block-linear tiling, the registry
# of live textures, and the Vulkan images of guest textures.
target_sources(brv_nvn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tegra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_upload.cpp
)
