# The texture pipeline's guest layouts and block-linear tiling, and the
# registry the NVN front-end files its textures in.
target_sources(brv_nvn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tegra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_registry.cpp
)
