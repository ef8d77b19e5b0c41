# The GPU driver and display services through IPC. Every case runs in a
# process of its own (fresh driver and display state).
target_sources(services_ipc_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nvdrv_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vi_test.cpp)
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
