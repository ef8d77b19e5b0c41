# Texture readback into guest storage, on lavapipe with the validation layer on.
find_package(ZLIB REQUIRED)
brv_add_test(nvn_texture_readback_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/readback_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn ZLIB::ZLIB
  TIMEOUT 300)
target_include_directories(nvn_texture_readback_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})
