# The Vulkan device on lavapipe: GPU choice, loader and driver choice,
# creation with its capability table and injected answers, the windowed
# road under an X server of its own, loss, validation messages, and the
# test game bringing the device up.
# gfx_test holds the area's cases that need no device of the shared kit:
# the choices over injected answers, the loader, tone-map curves and the
# temporal camera, to which the other files add theirs.
brv_add_test(gfx_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gpu_choice_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loader_test.cpp
  LIBS brv_gfx brv_test_guest
  TIMEOUT 60)

add_library(gfx_test_not_a_loader SHARED ${CMAKE_CURRENT_LIST_DIR}/not_a_loader.c)
target_compile_definitions(gfx_test PRIVATE BRV_NOT_A_LOADER="$<TARGET_FILE:gfx_test_not_a_loader>")
add_dependencies(gfx_test gfx_test_not_a_loader)

# The device with its injected answers, the windowed road, images,
# buffers, the allocator and its gauges on the shared device, and device-lost
# reports against fake checkpoint and fault answers on devices of its own.
brv_add_test(gfx_device_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inject_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lost_test.cpp
  LIBS brv_gpu_kit brv_test_guest
  TIMEOUT 120)

brv_add_test(gfx_device_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_test.cpp
  LIBS brv_fixtures
  TIMEOUT 60)
brv_area_headers(gfx_device_game_test entry)
target_include_directories(gfx_device_game_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests
  ${PROJECT_SOURCE_DIR}/runtime/tests/entry)
target_compile_definitions(gfx_device_game_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>")
add_dependencies(gfx_device_game_test brv_test_game)

# The checkpoint ring under ThreadSanitizer: its own code only.
brv_add_test(gfx_checkpoint_race_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/checkpoint_race_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/gfx/vk_checkpoints.cpp
  TIMEOUT 120)
brv_area_headers(gfx_checkpoint_race_test gfx)
brv_target_sanitize(gfx_checkpoint_race_test thread)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lost_test.cpp
)
