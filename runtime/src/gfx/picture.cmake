# The picture passes: FSR 1, the output pass and the overlay composite,
# with their shaders compiled to SPIR-V words at build time.
target_sources(brv_gfx PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/output_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_vk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spatial_upscaler.cpp
)
# Vulkan records are written {sType} with the rest zero.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/output_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_vk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spatial_upscaler.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")

find_program(BRV_GLSLANG glslangValidator REQUIRED)
set(brv_picture_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/gfx)
set(brv_picture_headers)
# shader file | header name | array name
foreach(entry
    "fullscreen.vert|fullscreen_vert|kFullscreenVert"
    "output_encode.frag|output_encode_frag|kOutputEncodeFrag"
    "overlay_composite.frag|overlay_composite_frag|kOverlayCompositeFrag"
    "fsr_easu.comp|fsr_easu_comp|kFsrEasuComp"
    "fsr_rcas.comp|fsr_rcas_comp|kFsrRcasComp")
  string(REPLACE "|" ";" parts ${entry})
  list(GET parts 0 source)
  list(GET parts 1 header)
  list(GET parts 2 var)
  add_custom_command(
    OUTPUT ${brv_picture_gen}/${header}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${brv_picture_gen}
    COMMAND ${BRV_GLSLANG} -V --quiet --vn ${var} -o ${brv_picture_gen}/${header}.h
            ${CMAKE_CURRENT_LIST_DIR}/shaders/${source}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/${source} ${CMAKE_CURRENT_LIST_DIR}/shaders/picture_encode.glsl
            ${CMAKE_CURRENT_LIST_DIR}/shaders/fsr_common.glsl
    COMMENT "picture shader ${source} to SPIR-V"
    VERBATIM)
  list(APPEND brv_picture_headers ${brv_picture_gen}/${header}.h)
endforeach()
add_custom_target(brv_picture_shaders DEPENDS ${brv_picture_headers})
add_dependencies(brv_gfx brv_picture_shaders)
target_include_directories(brv_gfx PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
