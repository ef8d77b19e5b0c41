# The in-game overlay: its logic on ImGui without a GPU and an injected
# clock, the on-screen keyboard against the software keyboard's slot, the
# button prompts and icon packs, and the overlay drawn on lavapipe.
find_package(PNG REQUIRED)
brv_add_test(play_overlay_gpu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_test.cpp
  LIBS brv_play brv_imgui gfx_renderer_kit brv_gpu_kit brv_test_guest PNG::PNG
  PREFIX "play_overlay."
  TIMEOUT 180)
target_include_directories(play_overlay_gpu_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/gfx)
# The prompts' texture hook reaches the texture pipeline.
brv_add_test(play_overlay_logic_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/logic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keyboard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prompts_test.cpp
  LIBS brv_test_guest brv_play brv_imgui brv_nvn brv_sdl
  PREFIX "play_overlay."
  TIMEOUT 60)
# On an SDL window under an X server of the test's own.
brv_add_test(play_overlay_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_window_test.cpp
  LIBS brv_play brv_imgui gfx_renderer_kit brv_gpu_kit brv_test_guest PNG::PNG brv_sdl
  PREFIX "play_overlay."
  TIMEOUT 180)
target_include_directories(play_overlay_window_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/gfx)
# Through the test game's play mode on an X server of the test's own: the
# window's pixels and keys go through the server itself. The game keeps two
# processors busy (lavapipe's two compute threads run the output pass).
find_package(X11 REQUIRED)
find_package(nlohmann_json REQUIRED)
brv_add_test(play_overlay_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_game_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_client.cpp
  LIBS brv_fixtures brv_gfx brv_gpu_kit X11::X11 X11::Xtst nlohmann_json::nlohmann_json
  PREFIX "play_overlay."
  TIMEOUT 300
  PROCESSORS 2)
target_include_directories(play_overlay_game_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/entry)
target_compile_definitions(play_overlay_game_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>")
add_dependencies(play_overlay_game_test brv_test_game)
# The game module's menu layer through the test game on an X server of the
# test's own: the pointer and the click go through the server itself. Two
# processors, as above.
brv_add_test(play_overlay_menu_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_game_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_client.cpp
  LIBS brv_fixtures brv_gfx brv_gpu_kit X11::X11 X11::Xtst
  PREFIX "play_overlay."
  TIMEOUT 120
  PROCESSORS 2)
target_include_directories(play_overlay_menu_game_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/entry)
target_compile_definitions(play_overlay_menu_game_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>")
add_dependencies(play_overlay_menu_game_test brv_test_game)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_test.cpp
)
