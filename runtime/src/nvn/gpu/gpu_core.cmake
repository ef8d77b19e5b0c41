# The GPU core: bring-up and tear-down, the render thread and its slots,
# serials, batching and waits; with the seams of the replay, the textures
# and the pipelines it calls.
target_sources(brv_nvn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bringup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../replay/replay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../texture/texture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../pipeline/pipeline.cpp
)
target_link_libraries(brv_nvn PUBLIC brv_gfx)
# Vulkan records are written {sType} with the rest zero.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/bringup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serials.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")
