# The audio renderer: its service front, its host output device and the
# audio threads' timer scope.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/host_audio_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer_resolution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_service.cpp
)
target_link_libraries(brv_services PUBLIC brv_audio)
# DSP: command list, commands and their helpers.
include(${CMAKE_CURRENT_LIST_DIR}/Dsp/dsp.cmake)
# Command buffer and processing-time estimators.
include(${CMAKE_CURRENT_LIST_DIR}/Server/commands.cmake)
