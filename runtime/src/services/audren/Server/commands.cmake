# Building a frame's command list: the command buffer and the
# processing-time estimators (f32 formulas with fused steps).
set(brv_audren_command_sources
  ${CMAKE_CURRENT_LIST_DIR}/command_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processing_time_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Effect/effect_generate.cpp
)
target_sources(brv_services PRIVATE ${brv_audren_command_sources})
set_source_files_properties(${brv_audren_command_sources} PROPERTIES COMPILE_OPTIONS "${BRV_AUDREN_DSP_FLAGS}")

# The update side: update format, state updater, session objects, work buffer.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/state_updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_render_system.cpp
)
# The frame loop: command generation, the render system's frame, the
# renderer manager and the audio processor.
set(brv_audren_frame_sources
  ${CMAKE_CURRENT_LIST_DIR}/command_generator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_renderer_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Dsp/audio_processor.cpp
)
target_sources(brv_services PRIVATE ${brv_audren_frame_sources})
set_source_files_properties(${brv_audren_frame_sources} PROPERTIES COMPILE_OPTIONS "${BRV_AUDREN_DSP_FLAGS}")
