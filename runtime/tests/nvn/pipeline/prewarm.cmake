# The pipeline key file and its records, the prewarm and the shader and
# pipeline prepare modes, on lavapipe with the validation layer on; the
# prepare modes also through the test game as a child process. The
# fixture shaders are the pipelines tests' own.
brv_add_test(nvn_prewarm_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keys_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prewarm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prepare_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prebuild_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys_full_disk_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn brv_fixtures
  TIMEOUT 300)
target_compile_options(nvn_prewarm_test PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(nvn_prewarm_test PRIVATE BRV_PIPES_FIXTURES="${pipes_fixture_dir}"
  BRV_PREWARM_FIXTURES="${pipes_fixture_dir}")
target_include_directories(nvn_prewarm_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
add_dependencies(nvn_prewarm_test nvn_pipelines_fixtures)

# Both prepare modes through the runtime's real entry in the test game.
brv_add_test(nvn_prewarm_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prepare_game_test.cpp
  LIBS brv_fixtures brv_nvn
  TIMEOUT 120)
target_compile_options(nvn_prewarm_game_test PRIVATE -Wno-missing-field-initializers)
target_include_directories(nvn_prewarm_game_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests
  ${PROJECT_SOURCE_DIR}/runtime/tests/entry)
target_compile_definitions(nvn_prewarm_game_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>"
  BRV_PREWARM_FIXTURES="${pipes_fixture_dir}")
add_dependencies(nvn_prewarm_game_test brv_test_game nvn_pipelines_fixtures)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/prebuild_test.cpp
)
