# Keeping texture images current: the upload paths, GPU untiling and the
# converted copies and resolves, on lavapipe with the validation layer on.
target_sources(nvn_texture_pipeline_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/untile_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp)
target_link_libraries(nvn_texture_pipeline_test PRIVATE nvn_replay_kit)

# The first textured frame: guest textures sampled by a replayed draw.
find_program(BRV_TEXUP_GLSLC glslc REQUIRED)
set(texup_spv ${CMAKE_CURRENT_BINARY_DIR}/nvn_texture_upload_spv)
add_custom_command(OUTPUT ${texup_spv}/draw.vert.spv ${texup_spv}/textured.frag.spv
  COMMAND ${CMAKE_COMMAND} -E make_directory ${texup_spv}
  COMMAND ${BRV_TEXUP_GLSLC} -O0 -o ${texup_spv}/draw.vert.spv ${BRV_RT_TESTS}/nvn/replay/fixtures/draw.vert
  COMMAND ${BRV_TEXUP_GLSLC} -O0 -o ${texup_spv}/textured.frag.spv ${CMAKE_CURRENT_LIST_DIR}/fixtures/textured.frag
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/textured.frag ${BRV_RT_TESTS}/nvn/replay/fixtures/draw.vert
  VERBATIM)
add_custom_target(nvn_texture_frame_fixtures DEPENDS ${texup_spv}/draw.vert.spv ${texup_spv}/textured.frag.spv)
add_dependencies(nvn_texture_pipeline_test nvn_texture_frame_fixtures)
target_compile_definitions(nvn_texture_pipeline_test PRIVATE BRV_TEXUP_SPV="${texup_spv}")
