# Work off the render thread: CPU-write detection over the write watch,
# background preparation, the cache upgrade workers and sparse textures.
target_sources(nvn_texture_pipeline_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ww_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texup_test.cpp)
