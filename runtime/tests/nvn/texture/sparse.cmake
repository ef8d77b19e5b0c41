# Sparse textures through the sparse-device seam, on lavapipe with the
# validation layer on, with the other work off the render thread.
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sparse_test.cpp)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/sparse_test.cpp
)
