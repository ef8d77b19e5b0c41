# Settings, power, fonts and the keyboard asked by the test game's guest in
# the shipped runtime.
target_sources(services_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/system_game_test.cpp)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/system_game_test.cpp
)
