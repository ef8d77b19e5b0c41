# Sinks, the process sink, volume, statistics and device listing. SDL2 stands
# in for SDL3 behind the SDL sink's back-end seam.
target_sources(brv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl2_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paced_sink.cpp
)
target_link_libraries(brv_audio PRIVATE brv_sdl)
# The paced sink's room is whole frames of rate x 0.12 minus the queue: a
# fused multiply-subtract (ARM64 compilers fuse by default) keeps 0.12's
# binary error and leaves one frame less than 120 ms.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/paced_sink.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
