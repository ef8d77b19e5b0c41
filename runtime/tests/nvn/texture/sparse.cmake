# Sparse textures through the sparse-device seam, on lavapipe with the
# validation layer on.
brv_add_test(nvn_texture_sparse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparse_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_texture_sparse_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})
target_compile_options(nvn_texture_sparse_test PRIVATE -Wno-missing-field-initializers)
