# The command-list replay: the submission frame, the interpreter, passes, dynamic state, clears, copies,
# counters, transform feedback, GPU-written memory, descriptor sets, draws,
# dispatches, the upscaler hooks, pacing and the trace.
set(BRV_REPLAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/replay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/passes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynamic_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clears.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feedback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unsupported.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/set_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draw_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upscale_seams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upscale_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_calls.cpp
)
target_sources(brv_nvn_replay PRIVATE ${BRV_REPLAY_SOURCES})
# Vulkan records are written {sType} with the rest zero.
set_source_files_properties(${BRV_REPLAY_SOURCES}
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")

# The shader that makes indexed arguments for indirect quads the GPU wrote,
# compiled to SPIR-V words at build time.
find_program(BRV_REPLAY_GLSLANG glslangValidator REQUIRED)
set(brv_replay_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/nvn/replay)
add_custom_command(
  OUTPUT ${brv_replay_gen}/quad_args_comp.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${brv_replay_gen}
  COMMAND ${BRV_REPLAY_GLSLANG} -V --quiet --vn kQuadArgsComp -o ${brv_replay_gen}/quad_args_comp.h
          ${CMAKE_CURRENT_LIST_DIR}/shaders/quad_args.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/quad_args.comp
  COMMENT "indirect quad argument shader to SPIR-V"
  VERBATIM)
add_custom_target(brv_replay_shaders DEPENDS ${brv_replay_gen}/quad_args_comp.h)
add_dependencies(brv_nvn_replay brv_replay_shaders)
target_include_directories(brv_nvn_replay PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
