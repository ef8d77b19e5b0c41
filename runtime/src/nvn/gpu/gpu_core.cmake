# The GPU core: bring-up and tear-down, the render thread and its slots,
# serials, batching and waits, the submit thread, presents and the present
# pass, recording splits; the guest objects and command lists the front-end
# makes and the replay reads, with what the pools share with the texture
# pipeline, and what the core calls of the floors above it.
target_sources(brv_nvn_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nvn_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nvn_cmd_handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bringup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle_deaths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/submit_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/present.cpp
  ${CMAKE_CURRENT_LIST_DIR}/present_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/present_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mask_clear.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_mirror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_tex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dummy_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upper_calls.cpp
)
# Vulkan records are written {sType} with the rest zero.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/bringup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/submit_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/present.cpp
  ${CMAKE_CURRENT_LIST_DIR}/present_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/present_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mask_clear.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_mirror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_out.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")

# The present pass's shaders, compiled to SPIR-V words at build time.
find_program(BRV_GLSLANG glslangValidator REQUIRED)
set(brv_present_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/nvn/gpu)
foreach(stage vert frag)
  if(stage STREQUAL "vert")
    set(var kPresentVert)
  else()
    set(var kPresentFrag)
  endif()
  add_custom_command(
    OUTPUT ${brv_present_gen}/present_${stage}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${brv_present_gen}
    COMMAND ${BRV_GLSLANG} -V --quiet --vn ${var} -o ${brv_present_gen}/present_${stage}.h
            ${CMAKE_CURRENT_LIST_DIR}/shaders/present.${stage}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/present.${stage}
    COMMENT "present pass ${stage} shader to SPIR-V"
    VERBATIM)
endforeach()
add_custom_target(brv_present_shaders DEPENDS ${brv_present_gen}/present_vert.h ${brv_present_gen}/present_frag.h)
add_dependencies(brv_nvn_gpu brv_present_shaders)
target_include_directories(brv_nvn_gpu PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The masked clears' shaders: one vertex shader, and a fragment shader per
# value kind and output location, compiled at build time.
set(brv_mask_clear_headers ${brv_present_gen}/mask_clear_vert.h)
add_custom_command(
  OUTPUT ${brv_present_gen}/mask_clear_vert.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${brv_present_gen}
  COMMAND ${BRV_GLSLANG} -V --quiet --vn kMaskClearVert -o ${brv_present_gen}/mask_clear_vert.h
          ${CMAKE_CURRENT_LIST_DIR}/shaders/mask_clear.vert
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/mask_clear.vert
  COMMENT "masked clear vertex shader to SPIR-V"
  VERBATIM)
foreach(kind 0 1 2)
  foreach(loc 0 1 2 3 4 5 6 7)
    set(out ${brv_present_gen}/mask_clear_frag_k${kind}_l${loc}.h)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${brv_present_gen}
      COMMAND ${BRV_GLSLANG} -V --quiet -S frag -DKIND=${kind} -DLOC=${loc} --vn kMaskClearFrag_k${kind}_l${loc}
              -o ${out} ${CMAKE_CURRENT_LIST_DIR}/shaders/mask_clear.frag
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/mask_clear.frag
      COMMENT "masked clear fragment shader ${kind}/${loc} to SPIR-V"
      VERBATIM)
    list(APPEND brv_mask_clear_headers ${out})
  endforeach()
endforeach()
add_custom_target(brv_mask_clear_shaders DEPENDS ${brv_mask_clear_headers})
add_dependencies(brv_nvn_gpu brv_mask_clear_shaders)
