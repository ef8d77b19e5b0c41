# The GPU core of the NVN back end: the settings it decides, then bring-up,
# tear-down, the render thread, slots and serials on lavapipe with the
# validation layer on.
brv_add_test(nvn_gpu_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bringup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serials_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handle_deaths_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_compile_options(nvn_gpu_core_test PRIVATE -Wno-missing-field-initializers)

# The test game with the real back end on lavapipe.
target_sources(nvn_gpu_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/game_test.cpp)

# Masked colour and stencil clears drawn on lavapipe, validation on.
target_sources(nvn_device_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mask_clear_test.cpp)
