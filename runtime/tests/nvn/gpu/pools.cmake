# Guest memory pools on the GPU: imports, resolves, the dummy buffer,
# prefetch, the idle drop, pool copy, mirrors and compute write-back, on
# lavapipe with validation on. The compute fixture is compiled from GLSL.
find_program(BRV_POOLS_GLSLC glslc REQUIRED)
set(pools_fill_spv ${CMAKE_CURRENT_BINARY_DIR}/nvn_pools_fill_words.spv)
add_custom_command(OUTPUT ${pools_fill_spv}
  COMMAND ${BRV_POOLS_GLSLC} -O0 -o ${pools_fill_spv} ${CMAKE_CURRENT_LIST_DIR}/fixtures/fill_words.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/fill_words.comp VERBATIM)
add_custom_target(nvn_pools_fixtures DEPENDS ${pools_fill_spv})
target_sources(nvn_gpu_core_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/import_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/copy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mirror_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/out_test.cpp)
target_include_directories(nvn_gpu_core_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu ${BRV_RT_TESTS})
target_compile_definitions(nvn_gpu_core_test PRIVATE BRV_POOLS_FILL_SPV="${pools_fill_spv}")
add_dependencies(nvn_gpu_core_test nvn_pools_fixtures)
