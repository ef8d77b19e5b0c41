# The command-list replay: the interpreter, the submission frame and the
# dynamic state against a shim over the vkCmd* entry points, without a
# device.
# The replay tests' kit, the vkCmd* shim and its recorded calls, built once
# for every test that drives the replay.
add_library(nvn_replay_kit STATIC ${CMAKE_CURRENT_LIST_DIR}/replay_kit.cpp)
target_link_libraries(nvn_replay_kit PUBLIC brv_gpu_kit brv_test_guest brv_nvn GTest::gtest)
target_include_directories(nvn_replay_kit PUBLIC ${BRV_RT_TESTS})
brv_add_test(nvn_replay_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/interpreter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dynamic_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpu_writes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resolve_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sets_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draws_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tess_test.cpp
  LIBS nvn_replay_kit
  TIMEOUT 300)

# Passes and clears on lavapipe through the render job, with the shim
# passing every command on and synchronization validation watching.
target_sources(nvn_replay_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/passes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/copies_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/images_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prepare_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draws_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_mirror_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pool_draws_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/set_cache_gpu_test.cpp)
target_include_directories(nvn_replay_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu
  ${BRV_RT_TESTS}/nvn/texture ${BRV_RT_TESTS})

# The draw tests' shaders, compiled from GLSL.
find_program(BRV_REPLAY_GLSLC glslc REQUIRED)
set(replay_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/nvn_replay_spv)
file(MAKE_DIRECTORY ${replay_fixture_dir})
file(GLOB replay_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/*)
set(replay_fixture_outputs)
foreach(source IN LISTS replay_fixture_sources)
  get_filename_component(name ${source} NAME)
  set(output ${replay_fixture_dir}/${name}.spv)
  add_custom_command(OUTPUT ${output} COMMAND ${BRV_REPLAY_GLSLC} -O0 -w -o ${output} ${source} DEPENDS ${source}
    VERBATIM)
  list(APPEND replay_fixture_outputs ${output})
endforeach()
add_custom_target(nvn_replay_fixtures DEPENDS ${replay_fixture_outputs})
add_dependencies(nvn_replay_test nvn_replay_fixtures)
target_compile_definitions(nvn_replay_test PRIVATE BRV_REPLAY_FIXTURES="${replay_fixture_dir}")
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/copies_gpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_gpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draws_gpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/set_cache_gpu_test.cpp
)
