# The renderer's host output device and the audio-out and audio-in services,
# against a capturing process sink and a clock the tests step. Every case
# runs in a process of its own.
target_sources(services_ipc_test PRIVATE
  ${BRV_RT_TESTS}/services/audren/audren_device_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_out_test.cpp)

# The sink's two writer paths and Stop against the stream thread, with
# ThreadSanitizer: the audio sources are compiled again with it; the rest
# of the runtime stays as built.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(rt ${PROJECT_SOURCE_DIR}/runtime/src)
  brv_add_test(services_audio_tsan_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/audio_tsan_test.cpp
      ${rt}/audio/sink.cpp ${rt}/audio/process_sink.cpp ${rt}/audio/sdl_sink.cpp ${rt}/audio/sdl2_backend.cpp
      ${rt}/audio/paced_sink.cpp ${rt}/audio/wav_writer.cpp ${rt}/audio/wav_tee.cpp
      ${rt}/services/audren/host_audio_device.cpp ${rt}/services/audren/timer_resolution.cpp
      ${rt}/services/audio_out/stream.cpp ${rt}/services/event.cpp
    LIBS brv_kernel brv_core brv_win brv_sdl
    TIMEOUT 120)
  target_include_directories(services_audio_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
  brv_area_headers(services_audio_tsan_test services)
  brv_target_sanitize(services_audio_tsan_test thread)
endif()
