# Keeping texture images current: the upload paths, GPU untiling and the
# converted copies and resolves, on lavapipe with the validation layer on.
brv_add_test(nvn_texture_upload_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/untile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_texture_upload_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../nvn_gpu
  ${CMAKE_CURRENT_LIST_DIR}/../nvn_texture ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(nvn_texture_upload_test PRIVATE -Wno-missing-field-initializers)
