# The renderer's host output device and the audio-out and audio-in services,
# against a capturing process sink and a clock the tests step. Every case
# runs in a process of its own.
brv_add_test(services_audio_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audren_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio_out_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
