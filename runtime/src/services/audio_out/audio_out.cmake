# Audio-out and audio-in: manager ports, stream interfaces, stream threads.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
)
target_link_libraries(brv_services PUBLIC brv_audio)
