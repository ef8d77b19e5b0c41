# Host replacements of guest library calls: the SDK's C string and memory
# functions and the newer console's platform calls. The platform set calls
# into the display service, the HDR output and the movie area, which every
# program that installs it links as well.
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hle_libc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hle_switch2.cpp
)
