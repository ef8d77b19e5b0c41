# Background texture preparation on lavapipe over guest-heap storage.
brv_add_test(nvn_texture_bgprep_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bgprep_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_texture_bgprep_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})
target_compile_options(nvn_texture_bgprep_test PRIVATE -Wno-missing-field-initializers)
