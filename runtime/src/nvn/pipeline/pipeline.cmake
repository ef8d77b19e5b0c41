# Shader modules and program layouts, the constant banks and the pipeline
# cache file; graphics and compute pipelines with their variants and
# background builds, and the prepare modes' entry.
target_sources(brv_nvn_pipeline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nvn_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpl_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prewarm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prewarm_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpl_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_builds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compute.cpp
)
# Vulkan records are written {sType} with the rest zero.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/nvn_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prewarm_prepare.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")
