# The picture passes: the tone-map rewrites over small compiled and
# assembled fragment modules (every result through spirv-val), and the
# output pass, overlay composite and FSR 1 on lavapipe against pixels
# computed here from the formulas.
find_program(BRV_PIC_GLSLC glslc REQUIRED)
find_program(BRV_PIC_AS spirv-as REQUIRED)
find_program(BRV_PIC_VAL spirv-val REQUIRED)
set(pic_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/gfx_picture_spv)
file(MAKE_DIRECTORY ${pic_fixture_dir})
set(pic_fixtures)
# name | source | tool and flags
function(pic_fixture name source)
  set(output ${pic_fixture_dir}/${name}.spv)
  add_custom_command(OUTPUT ${output} COMMAND ${ARGN} -o ${output} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fixtures/${source}
    DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fixtures/${source} VERBATIM)
  set(pic_fixtures ${pic_fixtures} ${output} PARENT_SCOPE)
endfunction()
foreach(v 1.3 1.6)
  string(REPLACE "." "" tag ${v})
  pic_fixture(curve${tag} tonemap_curve.frag ${BRV_PIC_GLSLC} -O0 --target-spv=spv${v})
  pic_fixture(curve_no_one${tag} tonemap_curve.frag ${BRV_PIC_GLSLC} -O0 -DNO_ONE --target-spv=spv${v})
  pic_fixture(lut${tag} tonemap_lut.spvasm ${BRV_PIC_AS} --target-env spv${v})
endforeach()
pic_fixture(scene_vert scene.vert ${BRV_PIC_GLSLC} -O0)
pic_fixture(curve_one_lookup tonemap_curve.frag ${BRV_PIC_GLSLC} -O0 -DLOOKUPS=1)
pic_fixture(curve_three_lookups tonemap_curve.frag ${BRV_PIC_GLSLC} -O0 -DLOOKUPS=3)
add_custom_target(gfx_picture_fixtures DEPENDS ${pic_fixtures})

target_sources(gfx_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tonemap_test.cpp)
target_compile_definitions(gfx_test PRIVATE BRV_PIC_FIXTURES="${pic_fixture_dir}" BRV_PIC_VAL="${BRV_PIC_VAL}")
add_dependencies(gfx_test gfx_picture_fixtures)

brv_add_test(gfx_picture_gpu_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/picture_kit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_pass_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fsr_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tonemap_render_test.cpp
  LIBS brv_gpu_kit brv_gfx
  TIMEOUT 300)
target_compile_definitions(gfx_picture_gpu_test PRIVATE BRV_PIC_FIXTURES="${pic_fixture_dir}" BRV_PIC_VAL="${BRV_PIC_VAL}")
add_dependencies(gfx_picture_gpu_test gfx_picture_fixtures)
