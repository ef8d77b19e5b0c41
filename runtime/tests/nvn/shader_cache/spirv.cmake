# The SPIR-V rewrites over small compiled and assembled modules; every
# rewritten module goes through spirv-val. A name with ".v14." is built as
# SPIR-V 1.4, every other one as 1.3 or older.
find_program(BRV_SPV_GLSLC glslc REQUIRED)
find_program(BRV_SPV_AS spirv-as REQUIRED)
find_program(BRV_SPV_VAL spirv-val REQUIRED)
set(spv_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/nvn_spirv_spv)
file(MAKE_DIRECTORY ${spv_fixture_dir})
file(GLOB spv_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/spirv_fixtures/*)
set(spv_fixture_outputs)
foreach(source IN LISTS spv_fixture_sources)
  get_filename_component(name ${source} NAME)
  set(output ${spv_fixture_dir}/${name}.spv)
  if(name MATCHES "\\.spvasm$")
    set(tool ${BRV_SPV_AS} --target-env spv1.3)
    if(name MATCHES "\\.v14\\.")
      set(tool ${BRV_SPV_AS} --target-env spv1.4)
    endif()
  elseif(name MATCHES "\\.v14\\.")
    set(tool ${BRV_SPV_GLSLC} -O0 -w --target-spv=spv1.4)
  else()
    set(tool ${BRV_SPV_GLSLC} -O0 -w)
  endif()
  add_custom_command(OUTPUT ${output} COMMAND ${tool} -o ${output} ${source} DEPENDS ${source} VERBATIM)
  list(APPEND spv_fixture_outputs ${output})
endforeach()
add_custom_target(nvn_spirv_fixtures DEPENDS ${spv_fixture_outputs})

brv_add_test(nvn_spirv_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/outputs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xfb_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/int_inputs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/robustness_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module_passes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module_walk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pass_bytes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ballot_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module_render_test.cpp
  LIBS brv_gpu_kit brv_nvn
  TIMEOUT 300)
target_compile_definitions(nvn_spirv_test PRIVATE BRV_SPV_FIXTURES="${spv_fixture_dir}" BRV_SPV_VAL="${BRV_SPV_VAL}" BRV_SPV_AS="${BRV_SPV_AS}")
add_dependencies(nvn_spirv_test nvn_spirv_fixtures)
