# One instance per game folder, shutdown hooks, host detection.
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostdetect.cpp
)
