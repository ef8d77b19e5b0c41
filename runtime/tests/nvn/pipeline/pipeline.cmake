# Shader modules, program layouts, the constant banks and the pipeline cache
# file, on lavapipe with the validation layer on. The SPIR-V fixtures are
# compiled here from GLSL, or assembled where a module needs an exact
# pattern; rewritten modules go through spirv-val.
find_program(BRV_PIPE_GLSLC glslc REQUIRED)
find_program(BRV_PIPE_SPIRV_AS spirv-as REQUIRED)
find_program(BRV_PIPE_SPIRV_VAL spirv-val REQUIRED)
set(pipe_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/nvn_pipeline_spv)
file(MAKE_DIRECTORY ${pipe_fixture_dir})
file(GLOB pipe_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/module_fixtures/*)
set(pipe_fixture_outputs)
foreach(source IN LISTS pipe_fixture_sources)
  get_filename_component(name ${source} NAME)
  set(output ${pipe_fixture_dir}/${name}.spv)
  if(name MATCHES "\\.spvasm$")
    set(tool ${BRV_PIPE_SPIRV_AS} --target-env spv1.3)
  else()
    set(tool ${BRV_PIPE_GLSLC} -O0 -w)
  endif()
  add_custom_command(OUTPUT ${output} COMMAND ${tool} -o ${output} ${source} DEPENDS ${source} VERBATIM)
  list(APPEND pipe_fixture_outputs ${output})
endforeach()
add_custom_target(nvn_pipeline_fixtures DEPENDS ${pipe_fixture_outputs})

brv_add_test(nvn_pipeline_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/modules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/layouts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cache_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_compile_definitions(nvn_pipeline_test PRIVATE BRV_PIPE_FIXTURES="${pipe_fixture_dir}"
  BRV_SPIRV_VAL="${BRV_PIPE_SPIRV_VAL}")
add_dependencies(nvn_pipeline_test nvn_pipeline_fixtures)
