# Picture, HDR, upscaling and latency settings; the HDR state and the
# display's headroom; the frame limiter, pacing and the low-latency
# controller (its extensions through entry points of the test's own).
brv_add_test(gfx_extras_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/extras_settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hdr_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_limiter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp
  LIBS brv_gfx brv_test_guest brv_sdl
  TIMEOUT 90)
# The HDR record's copies under ThreadSanitizer: its own code only.
brv_add_test(gfx_hdr_race_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hdr_race_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/gfx/extras_state.cpp
  LIBS brv_core
  TIMEOUT 300)
brv_area_headers(gfx_hdr_race_test gfx)
brv_target_sanitize(gfx_hdr_race_test thread)

brv_add_test(gfx_low_latency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/low_latency_test.cpp
  LIBS gfx_renderer_kit brv_gpu_kit brv_test_guest
  TIMEOUT 60)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp
)
