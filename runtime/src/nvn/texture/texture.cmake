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
  ${CMAKE_CURRENT_LIST_DIR}/tex_samplers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texprep.cpp
)

# ASTC decoding, the BC7 encoder and the transcoding calls over them: no
# dependencies, so tests and benchmarks take them alone.
add_library(brv_nvn_a2b STATIC
  ${CMAKE_CURRENT_LIST_DIR}/astc_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bc7/bc7e.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2b.cpp
)
target_include_directories(brv_nvn_a2b PUBLIC ${PROJECT_SOURCE_DIR}/runtime/src)
find_package(Threads REQUIRED)
target_link_libraries(brv_nvn_a2b PUBLIC Threads::Threads)
target_link_libraries(brv_nvn PUBLIC brv_nvn_a2b)
