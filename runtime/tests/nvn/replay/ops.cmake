# The replay's transfers, counters, sync objects, transform feedback and
# feedback loops on lavapipe with the validation layer watching, in the
# replay's executable.
target_sources(nvn_replay_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transfers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feedback_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xfb_test.cpp)

find_program(BRV_OPS_GLSLC glslc REQUIRED)
set(ops_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/nvn_replay_ops_spv)
file(MAKE_DIRECTORY ${ops_fixture_dir})
# The sampling shaders of these tests, and the draw tests' plain program.
file(GLOB ops_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ops_fixtures/*)
list(APPEND ops_fixture_sources ${BRV_RT_TESTS}/nvn/replay/fixtures/draw.vert
  ${BRV_RT_TESTS}/nvn/replay/fixtures/draw.frag)
set(ops_fixture_outputs)
foreach(source IN LISTS ops_fixture_sources)
  get_filename_component(name ${source} NAME)
  set(output ${ops_fixture_dir}/${name}.spv)
  add_custom_command(OUTPUT ${output} COMMAND ${BRV_OPS_GLSLC} -O0 -w -o ${output} ${source} DEPENDS ${source}
    VERBATIM)
  list(APPEND ops_fixture_outputs ${output})
endforeach()
add_custom_target(nvn_replay_ops_fixtures DEPENDS ${ops_fixture_outputs})
add_dependencies(nvn_replay_test nvn_replay_ops_fixtures)
target_compile_definitions(nvn_replay_test PRIVATE BRV_OPS_FIXTURES="${ops_fixture_dir}")

# A frame of those through to a waiting game thread: an executable of its
# own, since its fixture bears the name of the frame tests' other one.
brv_add_test(nvn_replay_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_ops_test.cpp
  LIBS nvn_replay_kit
  TIMEOUT 300)
target_include_directories(nvn_replay_frame_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu ${BRV_RT_TESTS}/nvn/texture
  ${BRV_RT_TESTS})
target_compile_definitions(nvn_replay_frame_test PRIVATE BRV_OPS_FIXTURES="${ops_fixture_dir}")
add_dependencies(nvn_replay_frame_test nvn_replay_ops_fixtures)
