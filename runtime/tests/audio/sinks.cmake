# Host audio sinks: the SDL sink on a fake SDL and on SDL2's disk driver,
# the paced and null sinks, the selection, volume and statistics. Every
# case runs in a process of its own (the sink and the volume are chosen
# once per process).
brv_add_test(audio_sinks_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sinks_sdl_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sinks_paced_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sinks_disk_test.cpp
  LIBS brv_audio brv_test_guest
  TIMEOUT 60)
