# WAV writer and tee sink.
target_sources(brv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_tee.cpp
)
