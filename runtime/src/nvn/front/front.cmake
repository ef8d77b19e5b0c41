# The NVN front-end.
target_sources(brv_nvn_front PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/entry_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nvn_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/register_all.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shader_cache_seam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmdmem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_cmdbuf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_builders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_sampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_texture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_cmd_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_cmd_work.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_seam.cpp
)
