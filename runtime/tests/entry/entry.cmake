# Runtime entry: command line, the instance lock, press scripts, prepare lines,
# host detection and the run summary in-process; start-up, prepare modes,
# boot aids and the process's end through the test game as a child.
# Both link the shared runtime, as the game executable does.
brv_add_test(core_entry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_unit_test.cpp ${CMAKE_CURRENT_LIST_DIR}/entry_end_test.cpp
  LIBS brv_rt
  TIMEOUT 60)

brv_add_test(core_entry_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_game_test.cpp
  LIBS brv_fixtures
  TIMEOUT 60)
target_include_directories(core_entry_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(core_entry_game_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>")
add_dependencies(core_entry_game_test brv_test_game)
