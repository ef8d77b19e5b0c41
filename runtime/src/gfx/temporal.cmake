# Temporal upscaling: the camera from the game's blocks, the front with its
# input pass, and the MetalFX back end behind the Metal seam.
target_sources(brv_gfx PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/temporal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temporal_camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temporal_metalfx.cpp
)
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/temporal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temporal_metalfx.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")
set(brv_temporal_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/gfx)
add_custom_command(
  OUTPUT ${brv_temporal_gen}/temporal_prep_comp.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${brv_temporal_gen}
  COMMAND ${BRV_GLSLANG} -V --target-env vulkan1.3 --quiet --vn kTemporalPrepComp -o ${brv_temporal_gen}/temporal_prep_comp.h
          ${CMAKE_CURRENT_LIST_DIR}/shaders/temporal_prep.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/temporal_prep.comp
  COMMENT "temporal input pass to SPIR-V"
  VERBATIM)
add_custom_target(brv_temporal_shaders DEPENDS ${brv_temporal_gen}/temporal_prep_comp.h)
add_dependencies(brv_gfx brv_temporal_shaders)
