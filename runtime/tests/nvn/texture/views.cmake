# Views, substitutes, samplers, texel-buffer views, layout moves and
# teardown of texture images, on lavapipe with the validation layer on.
target_sources(nvn_texture_pipeline_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/views_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dummies_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/samplers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp)

# The 1D-array test shader, compiled from GLSL.
find_program(BRV_TEXVIEWS_GLSLC glslc REQUIRED)
set(texviews_spv ${CMAKE_CURRENT_BINARY_DIR}/nvn_texture_views_spv/array1d.comp.spv)
add_custom_command(OUTPUT ${texviews_spv}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/nvn_texture_views_spv
  COMMAND ${BRV_TEXVIEWS_GLSLC} -O0 -o ${texviews_spv} ${CMAKE_CURRENT_LIST_DIR}/fixtures/array1d.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/array1d.comp VERBATIM)
add_custom_target(nvn_texture_views_fixtures DEPENDS ${texviews_spv})
add_dependencies(nvn_texture_pipeline_test nvn_texture_views_fixtures)
target_compile_definitions(nvn_texture_pipeline_test PRIVATE BRV_TEXVIEWS_SPV="${texviews_spv}")
