# Player profiles, repair and reset, and the native commands of launcher
# state, setup, game files, play, settings, profiles and repair.
target_sources(brv_launcher PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/profiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_state.cpp
)
