# Test scripts: the language, its arguments and the region table as pure
# functions; the runner frame by frame in forked children (every run ends
# its process); peek and poke on the guest world; and the test game in
# mode "world" under scripts, end to end.
target_sources(tt_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/scripts_parse_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripts_runner_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripts_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripts_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripts_memory_test.cpp)
target_sources(tt_world_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/scripts_world_test.cpp)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/scripts_state_test.cpp
)
