# Frame output: HDR capture decoding, float maps and PNG files; the output
# choices over injected surface answers; the renderer on lavapipe
# offscreen, and on an SDL window under an X server of its own.
find_package(PNG REQUIRED)
brv_add_test(gfx_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  LIBS brv_gfx brv_png PNG::PNG
  TIMEOUT 30)
