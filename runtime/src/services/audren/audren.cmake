# The audio renderer: its host output device and the audio threads' timer scope.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/host_audio_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer_resolution.cpp
)
target_link_libraries(brv_services PUBLIC brv_audio)
