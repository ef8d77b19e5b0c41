# The GPU driver and display services through IPC. Every case runs in a
# process of its own (fresh driver and display state).
brv_add_test(services_vi_nv_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/nvdrv_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vi_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
# Display, vsync, clocks and GPU address space asked by the test game's guest
# in the shipped runtime.
target_sources(services_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/display_game_test.cpp)
# The display mode, the vsync beat and the clocks against the time shared
# memory, measured by the test game's guest in the shipped runtime.
target_sources(services_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/timing_game_test.cpp)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/display_game_test.cpp
)
