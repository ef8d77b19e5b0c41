# Test scripts: the language, its arguments and the region table as pure
# functions; the runner frame by frame in forked children (every run ends
# its process); peek and poke on the guest world; and the test game in
# mode "world" under scripts, end to end.
brv_add_test(tt_scripts_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/scripts_parse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scripts_runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scripts_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scripts_live_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scripts_memory_test.cpp
  LIBS brv_test_guest brv_tt brv_fixtures nlohmann_json::nlohmann_json
  TIMEOUT 120)
target_include_directories(tt_scripts_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
brv_add_test(tt_scripts_world_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scripts_world_test.cpp
  LIBS brv_fixtures brv_tt nlohmann_json::nlohmann_json
  TIMEOUT 180)
target_include_directories(tt_scripts_world_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/entry)
add_dependencies(tt_scripts_world_test brv_test_game)
target_compile_definitions(tt_scripts_world_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>")
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/scripts_state_test.cpp
)
