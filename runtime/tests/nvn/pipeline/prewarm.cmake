# The pipeline key file and its records, the prewarm and the shader and
# pipeline prepare modes, on lavapipe with the validation layer on; the
# prepare modes also through the test game as a child process. The
# fixture shaders are the pipelines tests' own.
target_sources(nvn_pipeline_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/keys_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prewarm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prepare_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prebuild_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys_full_disk_test.cpp)
target_link_libraries(nvn_pipeline_test PRIVATE brv_fixtures)
target_compile_definitions(nvn_pipeline_test PRIVATE BRV_PREWARM_FIXTURES="${pipes_fixture_dir}")

# The key file's append killed at every step: it forks, so it runs in a
# program of its own.
brv_add_test(nvn_keys_kill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keys_kill_test.cpp
  LIBS brv_nvn brv_fixtures
  TIMEOUT 120)
target_include_directories(nvn_keys_kill_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)

# Both prepare modes through the runtime's real entry in the test game.
target_sources(nvn_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/prepare_game_test.cpp)
target_compile_options(nvn_game_test PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(nvn_game_test PRIVATE BRV_PREWARM_FIXTURES="${pipes_fixture_dir}")
add_dependencies(nvn_game_test nvn_pipelines_fixtures)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/prebuild_test.cpp
)
