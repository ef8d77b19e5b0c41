# Temporal upscaling: the camera arithmetic on the CPU; the front on
# lavapipe with back ends of the test's own; the MetalFX back end over a
# scripted Metal seam.
target_sources(gfx_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/camera_test.cpp)

# The Vulkan stand-in for Metal and its scaler shader.
find_program(BRV_TEMPORAL_GLSLANG glslangValidator REQUIRED)
set(temporal_test_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${temporal_test_gen}/standin_scale_comp.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${temporal_test_gen}
  COMMAND ${BRV_TEMPORAL_GLSLANG} -V --target-env vulkan1.3 --quiet --vn kStandinScaleComp
          -o ${temporal_test_gen}/standin_scale_comp.h ${CMAKE_CURRENT_LIST_DIR}/standin_scale.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/standin_scale.comp
  VERBATIM)
brv_add_test(gfx_temporal_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/front_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metalfx_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metal_fake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/standin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vulkan_standin.cpp
    ${PROJECT_SOURCE_DIR}/runtime/tests/gfx/picture_kit.cpp
    ${temporal_test_gen}/standin_scale_comp.h
  LIBS brv_gpu_kit brv_test_guest brv_gfx
  TIMEOUT 120)
target_include_directories(gfx_temporal_test PRIVATE ${temporal_test_gen})
