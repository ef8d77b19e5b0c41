# Frame output: HDR capture decoding, float maps and PNG files; the output
# choices over injected surface answers; the renderer on lavapipe
# offscreen, and on an SDL window under an X server of its own.
find_package(PNG REQUIRED)
brv_add_test(gfx_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  LIBS gfx_renderer_kit brv_gfx brv_png PNG::PNG
  TIMEOUT 30)

target_sources(gfx_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/output_choice_test.cpp)

add_library(gfx_renderer_kit OBJECT ${CMAKE_CURRENT_LIST_DIR}/renderer_kit.cpp)
target_link_libraries(gfx_renderer_kit PUBLIC brv_gfx PNG::PNG)
target_include_directories(gfx_renderer_kit PRIVATE ${BRV_RT_TESTS})
target_compile_options(gfx_renderer_kit PRIVATE -Wno-missing-field-initializers)
brv_add_test(gfx_renderer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_test.cpp
  LIBS gfx_renderer_kit brv_gpu_kit brv_test_guest PNG::PNG
  TIMEOUT 120)

brv_add_test(gfx_renderer_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_window_test.cpp
  LIBS gfx_renderer_kit brv_gpu_kit brv_test_guest brv_sdl
  TIMEOUT 60)
