# Snapshots, dumps and the picture converter, on lavapipe with the
# validation layer on; PNG files read back with libpng.
find_package(PNG REQUIRED)
brv_add_test(nvn_texture_snapshot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn PNG::PNG
  TIMEOUT 300)
target_include_directories(nvn_texture_snapshot_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})
