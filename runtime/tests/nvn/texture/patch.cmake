# The BC7 patch interface over guest textures, on the CPU.
brv_add_test(nvn_texture_patch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/patch_test.cpp
  LIBS brv_test_guest brv_nvn_tex_patch brv_nvn
  TIMEOUT 120)

# The host's texture override, on lavapipe with the validation layer on.
brv_add_test(nvn_texture_override_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/override_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_texture_override_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})
