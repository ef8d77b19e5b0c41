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
