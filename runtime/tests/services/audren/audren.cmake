# The renderer's DSP core against references the tests compute themselves:
# command list and buffer, estimators, data sources and the resampler,
# filters, mixes and depop, outputs. The test sources build like the DSP
# (no implicit fused multiply-adds) so their plain references round alike.
set(audren_tests ${CMAKE_CURRENT_LIST_DIR})
brv_add_test(services_audren_dsp_test
  SOURCES
    ${audren_tests}/list_test.cpp
    ${audren_tests}/estimator_test.cpp
    ${audren_tests}/data_source_test.cpp
    ${audren_tests}/resampler_test.cpp
    ${audren_tests}/mix_test.cpp
    ${audren_tests}/filter_test.cpp
    ${audren_tests}/output_test.cpp
  LIBS brv_services
  TIMEOUT 60)
target_include_directories(services_audren_dsp_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
target_compile_options(services_audren_dsp_test PRIVATE -ffp-contract=off)

# The effects: delay, reverb, 3D reverb, limiter, compressor and the rings,
# against references worked out from the plain formulas.
brv_add_test(services_audren_effects_test
  SOURCES
    ${audren_tests}/effects_dsp_test.cpp
  LIBS brv_services
  TIMEOUT 120)
target_include_directories(services_audren_effects_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
target_compile_options(services_audren_effects_test PRIVATE -ffp-contract=off)

# The effects in a session: generation by revision, state placement, and a
# voice through reverb, limiter and an auxiliary ring.
brv_add_test(services_audren_effects_render_test
  SOURCES
    ${audren_tests}/effects_render_test.cpp
    ${audren_tests}/effects_service_test.cpp
  LIBS brv_test_guest brv_kernel brv_services
  TIMEOUT 120)
target_include_directories(services_audren_effects_render_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)

# The volume and mix tests again over the SSE2 form of the vector layer,
# the one an x86-64 build without SSE4.1 runs.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(dsp ${PROJECT_SOURCE_DIR}/runtime/src/services/audren)
  brv_add_test(services_audren_sse2_test
    SOURCES
      ${audren_tests}/mix_test.cpp
      ${dsp}/Dsp/mix_command.cpp ${dsp}/Dsp/depop_command.cpp ${dsp}/Dsp/command_list.cpp ${dsp}/Utils/fault.cpp
    PREFIX sse2.
    TIMEOUT 60)
  target_include_directories(services_audren_sse2_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
  brv_area_headers(services_audren_sse2_test services)
  target_compile_options(services_audren_sse2_test PRIVATE -ffp-contract=off -mno-sse4.1 -mno-avx -mno-fma)
endif()

# The update side: update format, voices, effects, mixes, sinks, performance
# frames and the work buffer, through updates the tests build.
brv_add_test(services_audren_update_test
  SOURCES
    ${audren_tests}/update_test.cpp
    ${audren_tests}/graph_test.cpp
    ${audren_tests}/update_robust_test.cpp
  LIBS brv_services brv_kernel
  TIMEOUT 120)
target_include_directories(services_audren_update_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)

# The frame loop: command generation and voice drop over states the update
# left, the renderer manager and the audio processor with fake output
# devices and a stepped clock, and the service ports through IPC with a
# voice played into a capturing sink.
brv_add_test(services_audren_render_test
  SOURCES
    ${audren_tests}/generate_test.cpp
    ${audren_tests}/renderer_test.cpp
    ${audren_tests}/service_test.cpp
  LIBS brv_test_guest brv_kernel brv_services
  TIMEOUT 120)
target_include_directories(services_audren_render_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)

# The frame loop's threads under ThreadSanitizer: the renderer's sources are
# compiled again with it; the kernel and core stay as built.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  find_package(hwy REQUIRED)
  set(audren_src ${PROJECT_SOURCE_DIR}/runtime/src/services/audren)
  brv_add_test(services_audren_tsan_test
    SOURCES
      ${audren_tests}/renderer_tsan_test.cpp
      ${audren_src}/Dsp/command_list.cpp ${audren_src}/Dsp/list_command.cpp ${audren_src}/Dsp/adpcm_helper.cpp
      ${audren_src}/Dsp/resampler_helper.cpp ${audren_src}/Dsp/resampler_lanes.cpp ${audren_src}/Dsp/resampler_tables.cpp
      ${audren_src}/Dsp/data_source_helper.cpp ${audren_src}/Dsp/data_source_command.cpp
      ${audren_src}/Dsp/biquad_filter_command.cpp ${audren_src}/Dsp/mix_command.cpp
      ${audren_src}/Dsp/depop_command.cpp ${audren_src}/Dsp/upsampler.cpp ${audren_src}/Dsp/output_command.cpp
      ${audren_src}/Dsp/delay_line.cpp ${audren_src}/Dsp/effect_state.cpp ${audren_src}/Dsp/ring_command.cpp
      ${audren_src}/Dsp/delay_command.cpp ${audren_src}/Dsp/reverb_command.cpp ${audren_src}/Dsp/reverb3d_command.cpp
      ${audren_src}/Dsp/dynamics_command.cpp ${audren_src}/Server/Effect/effect_generate.cpp
      ${audren_src}/Dsp/audio_processor.cpp ${audren_src}/Utils/fault.cpp
      ${audren_src}/Server/command_buffer.cpp ${audren_src}/Server/command_processing_time_estimator.cpp
      ${audren_src}/Server/state_updater.cpp ${audren_src}/Server/render_objects.cpp
      ${audren_src}/Server/audio_render_system.cpp ${audren_src}/Server/command_generator.cpp
      ${audren_src}/Server/render_frame.cpp ${audren_src}/Server/audio_renderer_manager.cpp
      ${audren_src}/timer_resolution.cpp
    LIBS brv_audio brv_kernel brv_core brv_win hwy::hwy
    TIMEOUT 180)
  target_include_directories(services_audren_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
  brv_area_headers(services_audren_tsan_test services)
  target_compile_options(services_audren_tsan_test PRIVATE -ffp-contract=off)
  # Compiled once per instruction set, which a merged file cannot hold.
  brv_test_apart(${audren_src}/Dsp/resampler_lanes.cpp)
  brv_target_sanitize(services_audren_tsan_test thread)
endif()

# The auxiliary effect's round trip through the service, in the test game.
target_sources(services_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/aux_game_test.cpp)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${audren_tests}/effects_service_test.cpp
  ${audren_tests}/graph_test.cpp
  ${audren_tests}/renderer_test.cpp
)
