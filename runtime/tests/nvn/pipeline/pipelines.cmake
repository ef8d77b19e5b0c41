# Graphics and compute pipelines: keys, the cache by key, stage-module
# variants, background and compute builds, and shutdown, on lavapipe with
# the validation layer on. The SPIR-V fixtures are compiled here from GLSL.
find_program(BRV_PIPES_GLSLC glslc REQUIRED)
set(pipes_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/nvn_pipelines_spv)
file(MAKE_DIRECTORY ${pipes_fixture_dir})
file(GLOB pipes_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/*)
set(pipes_fixture_outputs)
foreach(source IN LISTS pipes_fixture_sources)
  get_filename_component(name ${source} NAME)
  set(output ${pipes_fixture_dir}/${name}.spv)
  add_custom_command(OUTPUT ${output} COMMAND ${BRV_PIPES_GLSLC} -O0 -w -o ${output} ${source} DEPENDS ${source}
    VERBATIM)
  list(APPEND pipes_fixture_outputs ${output})
endforeach()
add_custom_target(nvn_pipelines_fixtures DEPENDS ${pipes_fixture_outputs})

target_sources(nvn_pipeline_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/key_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/variants_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/compute_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpl_test.cpp)
target_compile_definitions(nvn_pipeline_test PRIVATE BRV_PIPES_FIXTURES="${pipes_fixture_dir}")
target_include_directories(nvn_pipeline_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
add_dependencies(nvn_pipeline_test nvn_pipelines_fixtures)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/compute_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpl_test.cpp
)
