# The minor ports through IPC: registry and fixed tables, guest log, fatal
# reports, random bytes, clock requests, Opus, add-on content, NFC and NFP,
# stream play and save backup. Every case runs in a process of
# its own (fresh registry, handle table and process-wide port state).
target_sources(services_ipc_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/minor_registry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minor_lm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minor_fatal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minor_random_clock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minor_opus_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minor_aoc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minor_nfc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minor_streamplay_test.cpp)

# A fatal error thrown by the test game, run as a child from copies of it.
brv_add_test(services_minor_fatal_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minor_fatal_game_test.cpp
  LIBS brv_fixtures
  TIMEOUT 60)
target_include_directories(services_minor_fatal_game_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
target_compile_definitions(services_minor_fatal_game_test PRIVATE BRV_TEST_GAME_BUILT="$<TARGET_FILE:brv_test_game>")
add_dependencies(services_minor_fatal_game_test brv_test_game)

# The test game's guest through the minor ports.
target_sources(services_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/minor_game_test.cpp)
