# The replay's periphery: the loading detector over a fake clock and fake
# counters, the upscaler hooks with stand-ins for the upscalers, and the
# one-frame trace's snapshots and dumps, on lavapipe where images are made.
brv_add_test(nvn_replay_periph_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hooks_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trace_gpu_test.cpp
  LIBS nvn_replay_kit
  TIMEOUT 300)
target_include_directories(nvn_replay_periph_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})
target_compile_options(nvn_replay_periph_test PRIVATE -Wno-missing-field-initializers)
# The traced frame draws with the replay tests' shaders and reads its
# pictures back with libpng.
find_package(PNG REQUIRED)
target_link_libraries(nvn_replay_periph_test PRIVATE PNG::PNG)
add_dependencies(nvn_replay_periph_test nvn_replay_fixtures)
target_compile_definitions(nvn_replay_periph_test PRIVATE BRV_REPLAY_FIXTURES="${replay_fixture_dir}")
