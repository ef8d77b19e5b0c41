# Texture images on lavapipe with the validation layer on.
brv_add_test(nvn_texture_images_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_texture_images_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../nvn_gpu)
