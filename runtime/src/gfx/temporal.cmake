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
# The camera maths is written with std::fma and nothing else may fuse; on a
# host with the FMA unit each costs one instruction instead of a library
# call, with the same bits.
include(CheckCXXSourceRuns)
if(NOT DEFINED BRV_GFX_HAS_FMA)
  set(CMAKE_REQUIRED_FLAGS -mfma)
  check_cxx_source_runs("int main() { return __builtin_cpu_supports(\"fma\") ? 0 : 1; }" BRV_GFX_HAS_FMA)
  unset(CMAKE_REQUIRED_FLAGS)
endif()
set(brv_temporal_camera_flags -ffp-contract=off)
if(BRV_GFX_HAS_FMA AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND brv_temporal_camera_flags -mfma)
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/temporal_camera.cpp
  PROPERTIES COMPILE_OPTIONS "${brv_temporal_camera_flags}")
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
