# Harness core: run control and verdicts, frame hash and trace, game
# probes, the deterministic clock and random bytes, recordings and the
# harness input source. Runs that end their process run as forked
# children; the end-to-end runs use the test game in mode "world".
find_package(nlohmann_json REQUIRED)
brv_add_test(tt_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core_run_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_hash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_clock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_probes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_recording_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_input_test.cpp
  LIBS brv_test_guest brv_tt brv_core brv_kernel brv_services brv_play brv_games brv_fixtures
    nlohmann_json::nlohmann_json
  TIMEOUT 120)
target_include_directories(tt_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

brv_add_test(tt_world_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_world_test.cpp
  LIBS brv_fixtures brv_tt nlohmann_json::nlohmann_json
  TIMEOUT 180)
target_include_directories(tt_world_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/entry)
target_compile_definitions(tt_world_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>")
add_dependencies(tt_world_test brv_test_game)
