# The command-list replay: the submission frame (replay.cpp, built with the
# GPU core), the interpreter, passes, dynamic state and clears, with the
# least forms of the calls its neighbours have not built yet.
set(BRV_REPLAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/passes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynamic_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clears.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_seams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_seams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draw_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_seams_extra.cpp
)
target_sources(brv_nvn PRIVATE ${BRV_REPLAY_SOURCES})
# Vulkan records are written {sType} with the rest zero.
set_source_files_properties(${BRV_REPLAY_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/replay.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")
