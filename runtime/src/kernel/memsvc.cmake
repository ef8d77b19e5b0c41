# Memory and information supervisor calls, shared/transfer/physical memory,
# spin hints and the busy-mutex replacement, starvation guard.
target_sources(brv_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/svc_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shmem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/starve.cpp
)

# The display's vsync event in its least form belongs to the services area,
# whose library is defined after this one: add it once the runtime's areas
# are all known.
function(brv_memsvc_add_vsync_least)
  if(TARGET brv_services)
    target_sources(brv_services PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src/services/vi_vsync_least.cpp)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/runtime CALL brv_memsvc_add_vsync_least)
