# Guest memory pools on the GPU: imports, resolves, the dummy buffer,
# prefetch, the idle drop and pool copy, on lavapipe with validation on.
brv_add_test(nvn_pools_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/import_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/copy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mirror_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_pools_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../nvn_gpu ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(nvn_pools_test PRIVATE -Wno-missing-field-initializers)
