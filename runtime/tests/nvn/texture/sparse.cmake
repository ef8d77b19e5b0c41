# Sparse textures through the sparse-device seam, on lavapipe with the
# validation layer on, with the other work off the render thread.
target_sources(nvn_texture_bg_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sparse_test.cpp)
