target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shmem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/register_audio.cpp
)
