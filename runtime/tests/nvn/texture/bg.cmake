# Work off the render thread: CPU-write detection over the write watch,
# background preparation, the cache upgrade workers and sparse textures.
brv_add_test(nvn_texture_bg_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ww_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/texup_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_texture_bg_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})
target_compile_options(nvn_texture_bg_test PRIVATE -Wno-missing-field-initializers)
