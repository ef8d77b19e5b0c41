# The WAV writer and the tee sink (sox, from Debian, reads a file while it is
# written). Every case runs in a process of its own.
brv_add_test(audio_wav_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_test.cpp
  LIBS brv_audio brv_test_guest
  TIMEOUT 60)
