# The in-game settings panel, drawn headless through an ImGui context of
# the test's own with a scripted play-mode host.
brv_add_test(play_settings_page_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/apply_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rows_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp
  LIBS brv_play brv_imgui
  PREFIX "play_settings."
  TIMEOUT 60)
# End to end: play mode with the real overlay on lavapipe, the frame
# boundary reached through a test-guest module.
brv_add_test(play_settings_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
  LIBS brv_play brv_imgui gfx_renderer_kit brv_gpu_kit brv_test_guest
  PREFIX "play_settings."
  TIMEOUT 180)
target_include_directories(play_settings_e2e_test PRIVATE
  ${PROJECT_SOURCE_DIR}/runtime/tests/play ${PROJECT_SOURCE_DIR}/runtime/tests/gfx)
target_link_libraries(play_settings_e2e_test PRIVATE brv_sdl)
# With this game's module registered.
brv_add_test(play_settings_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_game_test.cpp
  LIBS brv_games brv_play brv_imgui
  PREFIX "play_settings."
  TIMEOUT 60)
