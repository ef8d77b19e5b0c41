# Display services and the GPU driver service.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nvdrv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vi.cpp
)
