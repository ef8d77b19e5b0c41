# The BC7 patch interface over guest textures, on the CPU.
brv_add_test(nvn_texture_patch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/patch_test.cpp
  LIBS brv_test_guest brv_nvn_tex_patch brv_nvn
  TIMEOUT 120)
